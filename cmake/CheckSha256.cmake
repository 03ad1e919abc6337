# cmake -DFILE=<path> -DSHA256=<hex> -P check_sha256.cmake: fails the build
# when the file's SHA-256 differs from the expected one.
file(SHA256 ${FILE} actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${FILE}: SHA-256 ${actual}, expected ${SHA256}")
endif()
