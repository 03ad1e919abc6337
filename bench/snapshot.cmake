# Snapshot, prompt and delta latencies on a 16-block snapshot.
add_executable(bench_snapshot ${CMAKE_CURRENT_LIST_DIR}/snapshot_bench.cpp)
target_link_libraries(bench_snapshot PRIVATE morix_prompt morix_snapshot benchmark::benchmark morix_options)
