morix_add_gtest(prompt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_test.cpp
  LIBS morix_prompt)
