# Tests of the o200k_base token counter and the token-count cache.
morix_add_gtest(tokens_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tokenizer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/token_cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pretokenize_test.cpp
  LIBS morix_tokens morix_tokens_pcre2 simdjson::simdjson)
target_compile_definitions(tokens_test PRIVATE MORIX_TOKENS_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data")
