target_include_directories(bench_zevuza PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
