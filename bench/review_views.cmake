# Answer checks, claim keys and view scope digests at their input bounds.
add_executable(bench_review_views ${CMAKE_CURRENT_LIST_DIR}/review_views_bench.cpp)
target_link_libraries(bench_review_views PRIVATE morix_review morix_views benchmark::benchmark morix_options)
