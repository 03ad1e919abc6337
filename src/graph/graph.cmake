# The document graph: documents and digests, term extraction, the store
# with its indexes and links, and line chunking.
add_library(morix_graph
  ${CMAKE_CURRENT_LIST_DIR}/chunk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node.cpp
  ${CMAKE_CURRENT_LIST_DIR}/term_dictionary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terms.cpp)
target_include_directories(morix_graph PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morix_graph PUBLIC morix_common morix_options PRIVATE PkgConfig::ICU)
