# rz_bench_ann_peers(target): links the benchmark-only ANN peers (hnswlib, faiss) into
# `target`, never into the core or the module. hnswlib picks its distance kernels at
# compile time, so its translation unit is built for the vector unit of the benchmark
# machine, as a local build of it would be.
find_package(OpenMP REQUIRED)
find_package(faiss REQUIRED)
set(rz_peer_isa "")
if(EXISTS /proc/cpuinfo)
  file(READ /proc/cpuinfo rz_cpuinfo)
  if(rz_cpuinfo MATCHES "avx512f")
    set(rz_peer_isa "-march=x86-64-v4")
  elseif(rz_cpuinfo MATCHES "avx2")
    set(rz_peer_isa "-march=x86-64-v3")
  endif()
endif()
if(rz_peer_isa)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/ann_peers.cc PROPERTIES
    COMPILE_OPTIONS "${rz_peer_isa}")
endif()

function(rz_bench_ann_peers target)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ann_peers.cc)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE faiss OpenMP::OpenMP_CXX)
endfunction()
