morix_add_gtest(snapshot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp
  LIBS morix_snapshot)
morix_add_gtest(delta_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delta_test.cpp
  LIBS morix_snapshot)
