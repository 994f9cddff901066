include(${CMAKE_CURRENT_SOURCE_DIR}/ann_peers.cmake)
rz_bench_ann_peers(bench_pipeline)
# The C plug-in the driver searches load.
add_library(bench_pipeline_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_plugin.c)
target_include_directories(bench_pipeline_plugin PRIVATE ${PROJECT_SOURCE_DIR}/include)
add_dependencies(bench_pipeline bench_pipeline_plugin)
target_compile_definitions(bench_pipeline PRIVATE
  RZ_BENCH_PLUGIN="$<TARGET_FILE:bench_pipeline_plugin>")
