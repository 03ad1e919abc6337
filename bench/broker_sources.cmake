# Source writes through the broker's host channel against the worker, and a
# 100-batch transaction against one replace_source.
# Run: bench_broker_sources [--mib N] [--docs N] [--reps N] [--txn-mib N] [--exe path]
add_executable(bench_broker_sources ${CMAKE_CURRENT_LIST_DIR}/broker_sources_bench.cpp)
target_link_libraries(bench_broker_sources PRIVATE morix_common morix_options)
target_include_directories(bench_broker_sources PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(bench_broker_sources PRIVATE MORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           MORIX_EXE="$<TARGET_FILE:morix-context-worker>")
add_dependencies(bench_broker_sources morix-context-worker)
