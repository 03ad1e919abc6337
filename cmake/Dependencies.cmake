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
