add_library(morix_select
  ${CMAKE_CURRENT_LIST_DIR}/candidates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compile_scope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/explain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/root_evidence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/selection.cpp)
target_include_directories(morix_select PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morix_select PUBLIC morix_snapshot morix_graph morix_tokenizer morix_common morix_options)
