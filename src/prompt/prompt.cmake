# Prompt rendering and verification over sealed snapshots.
add_library(morix_prompt ${CMAKE_CURRENT_LIST_DIR}/prompt.cpp)
target_include_directories(morix_prompt PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morix_prompt PUBLIC morix_snapshot morix_common morix_options)
