morix_add_fuzzer(request_reader_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_reader_fuzz.cpp LIBS morix_protocol)
