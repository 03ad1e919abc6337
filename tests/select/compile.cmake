morix_add_gtest(compile_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compile_test.cpp
  LIBS morix_select morix_prompt)
morix_add_gtest(compile_stages_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compile_stages_test.cpp
  LIBS morix_select morix_prompt)
