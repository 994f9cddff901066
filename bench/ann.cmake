include(${CMAKE_CURRENT_SOURCE_DIR}/ann_peers.cmake)
rz_bench_ann_peers(bench_ann)
