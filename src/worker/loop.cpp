#include "worker/loop.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/value.h"
#include "protocol/command.h"
#include "worker/io.h"
#include "worker/state.h"

namespace morix {
namespace {

constexpr std::string_view kRefusal = "worker accepts JSONL on stdin only";
constexpr std::string_view kBrokerTransport = "broker transport unavailable";

Value Response(uint32_t id, Result<Value> outcome) {
  Value v = Value::Object();
  v.Set("id", Value::U64(id));
  if (outcome) {
    v.Set("ok", Value::Bool(true));
    v.Set("result", std::move(outcome).value());
  } else {
    v.Set("ok", Value::Bool(false));
    v.Set("error", Value::String(std::string(WorkerErrorName(outcome.error()))));
  }
  return v;
}

ProcessResult OsError(int e) { return ProcessError{e, {}}; }

}  // namespace

ProcessResult RunContextWorker(int in_fd, int out_fd) {
  FrameReader reader(in_fd, kMaxFrameBytes);
  RequestReader requests;
  protocol::PaddedBuffer line;
  std::unique_ptr<WorkerState> state;
  std::string out;
  for (;;) {
    switch (reader.Next(line)) {
      case LineStatus::kLine: break;
      case LineStatus::kEnd:
      case LineStatus::kTooLong:
      case LineStatus::kUnterminated: return std::nullopt;
      case LineStatus::kError: return OsError(reader.error_number());
    }
    std::optional<Request> request = requests.Read(line);
    if (!request) {
      if (int e = WriteAll(out_fd, kMalformedRequestLine)) return OsError(e);
      return std::nullopt;
    }
    Result<Value> outcome = WorkerError::kInvalidInput;
    if (!state) {
      if (auto* init = std::get_if<InitCommand>(&request->command)) {
        auto made = InitializeWorker(*init);
        if (made) {
          state = std::move(made->state);
          outcome = std::move(made->result);
        } else {
          outcome = made.error();
        }
      }
    } else {
      outcome = HandleCommand(*state, request->command);
      if (state->response_over_limit) return std::nullopt;
    }
    out.clear();
    Response(request->id, std::move(outcome)).WriteSorted(out);
    out.push_back('\n');
    if (out.size() > kMaxResponseBytes) return std::nullopt;
    if (int e = WriteAll(out_fd, out)) return OsError(e);
  }
}

ProcessResult RunBrokerHostChannel(int in_fd, int out_fd) {
  (void)out_fd;
  // The broker is not built yet: only end of input before the first line
  // ends cleanly.
  FrameReader reader(in_fd, kMaxFrameBytes);
  protocol::PaddedBuffer line;
  switch (reader.Next(line)) {
    case LineStatus::kEnd: return std::nullopt;
    case LineStatus::kError: return OsError(reader.error_number());
    default: return ProcessError{0, std::string(kBrokerTransport)};
  }
}

ProcessResult WorkerMain(std::span<const std::string_view> args) {
  if (args.empty()) return RunContextWorker(STDIN_FILENO, STDOUT_FILENO);
  if (args.size() == 1 && args[0] == "--broker") return RunBrokerHostChannel(STDIN_FILENO, STDOUT_FILENO);
  if (args.size() == 1 && args[0] == "--version") {
    std::string line = "morix-context-worker ";
    line.append(kCoreVersion).append(" ").append(kWorkerProtocol).append("\n");
    if (int e = WriteAll(STDOUT_FILENO, line)) return OsError(e);
    return std::nullopt;
  }
  return ProcessError{0, std::string(kRefusal)};
}

std::string ErrorLine(const ProcessError& e) {
  std::string line = "Error: ";
  if (!e.message.empty()) {
    line.append("Custom { kind: Other, error: \"").append(e.message).append("\" }");
  } else {
    line.append("Os { code: ").append(std::to_string(e.os_error)).append(", message: \"");
    line.append(std::strerror(e.os_error)).append("\" }");
  }
  line.push_back('\n');
  return line;
}

}  // namespace morix
