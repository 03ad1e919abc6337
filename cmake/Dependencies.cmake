# What the build needs, found only when what uses it is built. The executable
# links OpenSSL's libcrypto, simdjson, ICU's common library (character
# properties and case mapping), SQLite (the broker's journal) and threads;
# PCRE2 (the tokenizer's reference splitter), GoogleTest, Google Benchmark and
# Python 3 (the end-to-end tests) serve the tests, benchmarks and fuzzers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(simdjson REQUIRED CONFIG)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
if(MORIX_TESTS OR MORIX_BENCH OR MORIX_FUZZ)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
endif()
if(MORIX_TESTS)
  find_package(GTest REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
if(MORIX_BENCH)
  find_package(benchmark REQUIRED)
endif()

# A host starts the worker for every session, and binding the symbols of
# ICU, libcrypto and SQLite as shared libraries took longer than loading
# a megabyte of documents; their archives, where installed, are linked
# into the programs instead (libc and the C++ runtime stay shared).
option(MORIX_STATIC_DEPS "Link ICU, libcrypto and SQLite from their static archives when present" ON)
if(MORIX_STATIC_DEPS)
  find_library(MORIX_ICUUC_ARCHIVE NAMES libicuuc.a HINTS ${ICU_LIBRARY_DIRS})
  find_library(MORIX_ICUDATA_ARCHIVE NAMES libicudata.a HINTS ${ICU_LIBRARY_DIRS})
  find_library(MORIX_CRYPTO_ARCHIVE NAMES libcrypto.a)
  find_library(MORIX_SQLITE3_ARCHIVE NAMES libsqlite3.a HINTS ${SQLITE3_LIBRARY_DIRS})
  if(MORIX_ICUUC_ARCHIVE AND MORIX_ICUDATA_ARCHIVE)
    set_property(TARGET PkgConfig::ICU PROPERTY INTERFACE_LINK_LIBRARIES
      "${MORIX_ICUUC_ARCHIVE};${MORIX_ICUDATA_ARCHIVE};${CMAKE_DL_LIBS};Threads::Threads;m")
  endif()
  if(MORIX_CRYPTO_ARCHIVE)
    set_property(TARGET OpenSSL::Crypto PROPERTY IMPORTED_LOCATION "${MORIX_CRYPTO_ARCHIVE}")
    set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};Threads::Threads")
  endif()
  if(MORIX_SQLITE3_ARCHIVE)
    set_property(TARGET PkgConfig::SQLITE3 PROPERTY INTERFACE_LINK_LIBRARIES
      "${MORIX_SQLITE3_ARCHIVE};${CMAKE_DL_LIBS};Threads::Threads;m")
  endif()
endif()
