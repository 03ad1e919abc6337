morix_add_gtest(compile_audit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compile_audit_test.cpp
  LIBS morix_select morix_prompt)
