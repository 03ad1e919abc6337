#include "worker/loop_internal.h"


#include <memory>

#include "common/value.h"
#include "protocol/command.h"
#include "protocol/line_io.h"
#include "worker/state.h"

namespace morix {
namespace {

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

#if defined(__SANITIZE_ADDRESS__)
#define MORIX_FREE_STATE_AT_END 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORIX_FREE_STATE_AT_END 1
#endif
#endif

// The process ends as soon as the loop does, and giving a large graph back
// node by node took longer than the kernel takes to drop all its pages at
// once: the state is left behind. Sanitizer builds free it, so that leak
// checks still see every allocation.
struct LeftAtEnd {
  std::unique_ptr<WorkerState>& state;
  ~LeftAtEnd() {
#ifndef MORIX_FREE_STATE_AT_END
    static_cast<void>(state.release());
#endif
  }
};

}  // namespace

ProcessResult RunContextWorker(int in_fd, int out_fd) {
  protocol::LineReader reader(in_fd, kMaxFrameBytes);
  protocol::RequestReader requests;
  protocol::PaddedBuffer line;
  std::unique_ptr<WorkerState> state;
  const LeftAtEnd left{state};
  std::string out;
  for (;;) {
    switch (reader.Next(line)) {
      case protocol::LineStatus::kLine: break;
      case protocol::LineStatus::kEnd:
      case protocol::LineStatus::kTooLong:
      case protocol::LineStatus::kUnterminated: return std::nullopt;
      case protocol::LineStatus::kError: return OsError(reader.error_number());
    }
    std::optional<protocol::Request> request = requests.Read(line);
    if (!request) {
      if (int e = protocol::WriteAll(out_fd, kMalformedRequestLine)) return OsError(e);
      return std::nullopt;
    }
    Result<Value> outcome = WorkerError::kInvalidInput;
    if (!state) {
      if (auto* init = std::get_if<protocol::InitCommand>(&request->command)) {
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
    if (int e = protocol::WriteAll(out_fd, out)) return OsError(e);
  }
}

}  // namespace morix
