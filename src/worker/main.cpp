// morix-context-worker: the context service's one executable.
#include <csignal>
#include <exception>
#include <string_view>
#include <vector>

#include "worker/io.h"
#include "worker/loop.h"

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    morix::ProcessResult result = morix::WorkerMain(args);
    if (!result) return 0;
    morix::WriteAll(2, morix::ErrorLine(*result));
    return 1;
  } catch (const std::bad_alloc&) {
    morix::WriteAll(2, "Error: Custom { kind: OutOfMemory, error: \"memory allocation failed\" }\n");
  } catch (...) {
    morix::WriteAll(2, "Error: Custom { kind: Other, error: \"internal failure\" }\n");
  }
  return 1;
}
