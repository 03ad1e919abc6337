// Any bytes as a request line: the reader must refuse or read, never crash.
#include <cstddef>
#include <cstdint>

#include "protocol/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static morix::protocol::RequestReader reader;
  morix::protocol::PaddedBuffer line;
  line.append(reinterpret_cast<const char*>(data), size);
  auto request = reader.Read(line);
  if (request) {
    // Touch the result so a half-built command would show up under ASan.
    volatile size_t index = request->command.index();
    (void)index;
  }
  return 0;
}
