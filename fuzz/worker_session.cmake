morix_add_fuzzer(worker_session_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_session_fuzz.cpp LIBS morix_worker)
