# Context views: the view registry, view contexts and their digests.
add_library(morix_views
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp)
target_include_directories(morix_views PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morix_views PUBLIC morix_select morix_snapshot morix_graph morix_common morix_options)
