add_executable(bench_compile ${CMAKE_CURRENT_LIST_DIR}/compile_bench.cpp)
target_link_libraries(bench_compile PRIVATE morix_select morix_prompt PkgConfig::SQLITE3 morix_options)
