/*
 * Formats a process failure as one line, letting a message outrank the system error number.
 */
#include "common/process.h"

#include <cstring>

namespace morix {

std::string ErrorLine(const ProcessError& e) {
  std::string line = "Error: ";
  if (!e.message.empty()) {
    line.append("Custom { kind: Other, error: \"").append(e.message).append("\" }");
  } else {
    // On Linux, os_error 2 gives `Os { code: 2, message: "No such file or directory" }`.
    line.append("Os { code: ").append(std::to_string(e.os_error)).append(", message: \"");
    line.append(std::strerror(e.os_error)).append("\" }");
  }
  line.push_back('\n');
  return line;
}

}  // namespace morix
