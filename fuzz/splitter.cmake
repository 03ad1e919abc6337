morix_add_fuzzer(splitter_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/splitter_fuzz.cpp LIBS morix_tokenizer morix_tokenizer_oracle)
