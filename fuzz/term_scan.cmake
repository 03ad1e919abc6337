morix_add_fuzzer(term_scan_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/term_scan_fuzz.cpp LIBS morix_graph)
