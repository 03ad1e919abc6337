# bench_token_count <text files...>: o200k_base counting throughput.
add_executable(bench_token_count ${CMAKE_CURRENT_LIST_DIR}/token_count_bench.cpp)
target_link_libraries(bench_token_count PRIVATE morix_tokenizer morix_tokenizer_oracle morix_options)
