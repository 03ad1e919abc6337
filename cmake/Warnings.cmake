# Applied to every target of the project through morix_options.
add_library(morix_options INTERFACE)
target_compile_options(morix_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::string concatenation as overlapping memcpy (GCC bug 105329).
  target_compile_options(morix_options INTERFACE -Wno-restrict)
endif()
if(MORIX_WERROR)
  target_compile_options(morix_options INTERFACE -Werror)
endif()
if(MORIX_SANITIZE)
  target_compile_options(morix_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(morix_options INTERFACE -fsanitize=address,undefined)
endif()
if(MORIX_FUZZ)
  # Every library carries coverage instrumentation so the fuzzers see inside them.
  target_compile_options(morix_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer)
  target_link_options(morix_options INTERFACE -fsanitize=address,undefined)
endif()
