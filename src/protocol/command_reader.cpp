// The request reader, instantiated once here for every user of command.h.
#include "protocol/command.h"

namespace morix::protocol {

std::optional<Request> RequestReader::Read(const PaddedBuffer& line) { return reader_.Read(line); }

}  // namespace morix::protocol
