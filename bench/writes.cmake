# SQLite is the side-by-side peer; it is linked into the benchmark only.
find_package(SQLite3 REQUIRED)
if(TARGET SQLite3::SQLite3)
  target_link_libraries(bench_writes PRIVATE SQLite3::SQLite3)
else()
  target_link_libraries(bench_writes PRIVATE SQLite::SQLite3)  # CMake before 4.1
endif()
