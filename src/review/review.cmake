# Answer review: claim keys, answer checks and their result values.
add_library(morix_review
  ${CMAKE_CURRENT_LIST_DIR}/answer_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/claim_keys.cpp)
target_include_directories(morix_review PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morix_review PUBLIC morix_graph morix_common morix_options)
