# SQLite (with FTS5) is the side-by-side peer; it is linked into the benchmark only.
find_package(SQLite3 REQUIRED)
target_link_libraries(bench_text PRIVATE SQLite::SQLite3)
