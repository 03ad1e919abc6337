# Evidence blocks, snapshots and deltas.
add_library(morix_snapshot
  ${CMAKE_CURRENT_LIST_DIR}/delta.cpp
  ${CMAKE_CURRENT_LIST_DIR}/evidence_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp)
target_include_directories(morix_snapshot PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morix_snapshot PUBLIC morix_common morix_options morix_tokenizer)
