# morix_tokens: the o200k_base token counter and the token-count cache.
# The rank table and the pre-splitting classes are turned into a binary blob
# at build time (o200k_gen) and embedded, so nothing is read at run time.

set(MORIX_O200K_DIR ${PROJECT_SOURCE_DIR}/third_party/o200k_base)
set(MORIX_O200K_RANKS ${MORIX_O200K_DIR}/o200k_base.tiktoken)
set(MORIX_O200K_CLASSES ${MORIX_O200K_DIR}/split_classes.txt)
set(MORIX_O200K_SHA256 446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d)

file(SHA256 ${MORIX_O200K_RANKS} morix_o200k_actual)
if(NOT morix_o200k_actual STREQUAL MORIX_O200K_SHA256)
  message(FATAL_ERROR "${MORIX_O200K_RANKS}: SHA-256 ${morix_o200k_actual}, expected ${MORIX_O200K_SHA256}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORIX_O200K_RANKS} ${MORIX_O200K_CLASSES})

add_executable(o200k_gen ${CMAKE_CURRENT_LIST_DIR}/gen/o200k_gen.cpp)
target_include_directories(o200k_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(o200k_gen PRIVATE morix_options)

set(MORIX_O200K_BLOB ${CMAKE_CURRENT_BINARY_DIR}/o200k_base.bin)
add_custom_command(
  OUTPUT ${MORIX_O200K_BLOB}
  COMMAND ${CMAKE_COMMAND} -DFILE=${MORIX_O200K_RANKS} -DSHA256=${MORIX_O200K_SHA256}
          -P ${CMAKE_CURRENT_LIST_DIR}/gen/check_sha256.cmake
  COMMAND o200k_gen ${MORIX_O200K_RANKS} ${MORIX_O200K_CLASSES} ${MORIX_O200K_BLOB}
  DEPENDS o200k_gen ${MORIX_O200K_RANKS} ${MORIX_O200K_CLASSES} ${CMAKE_CURRENT_LIST_DIR}/gen/check_sha256.cmake
  COMMENT "Embedding the o200k_base rank table"
  VERBATIM)

add_library(morix_tokens
  ${CMAKE_CURRENT_LIST_DIR}/bpe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyed_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/o200k_embed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pretokenize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rank_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokenizer.cpp
  ${MORIX_O200K_BLOB})
set_source_files_properties(${MORIX_O200K_BLOB} PROPERTIES HEADER_FILE_ONLY TRUE GENERATED TRUE)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/o200k_embed.cpp PROPERTIES
  OBJECT_DEPENDS ${MORIX_O200K_BLOB}
  COMPILE_DEFINITIONS "MORIX_O200K_BLOB_PATH=\"${MORIX_O200K_BLOB}\"")
target_include_directories(morix_tokens PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morix_tokens PUBLIC morix_common morix_options)

# The pattern run by PCRE2: the reference the hand-written splitter is held
# to by the tests, the fuzzer and the benchmark. Not on the counting path.
add_library(morix_tokens_pcre2 ${CMAKE_CURRENT_LIST_DIR}/pretokenize_pcre2.cpp)
target_include_directories(morix_tokens_pcre2 PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(morix_tokens_pcre2 PUBLIC morix_tokens PkgConfig::PCRE2 morix_options)
