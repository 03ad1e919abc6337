morix_add_fuzzer(journal_records_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/journal_records_fuzz.cpp
  LIBS morix_broker_journal)
