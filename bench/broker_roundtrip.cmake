# A driver, not a Google Benchmark: it runs the broker executable given on
# its command line beside an in-process baseline server.
add_executable(bench_broker_roundtrip ${CMAKE_CURRENT_LIST_DIR}/broker_roundtrip_bench.cpp)
target_link_libraries(bench_broker_roundtrip PRIVATE morix_common OpenSSL::Crypto Threads::Threads morix_options)
