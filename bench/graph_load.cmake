# Graph loading against SQLite FTS5, peak memory per byte of text, churn,
# and chunking of the largest text.
# Run: bench_graph_load [--mib N] [--docs N] [--reps N] [--only replace_source|upsert|fts5|chunks]
add_executable(bench_graph_load ${CMAKE_CURRENT_LIST_DIR}/graph_load_bench.cpp)
target_link_libraries(bench_graph_load PRIVATE morix_graph PkgConfig::SQLITE3 morix_options)
target_compile_definitions(bench_graph_load PRIVATE MORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
