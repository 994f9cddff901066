# faiss is a benchmark-only peer: linked here, never into the core or the module.
find_package(OpenMP REQUIRED)
find_package(faiss REQUIRED)
target_link_libraries(bench_exact PRIVATE faiss OpenMP::OpenMP_CXX absl::flat_hash_map)
