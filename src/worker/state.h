// The context worker's state, built by the first successful `init` and
// owned by the request loop until the process ends.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/value.h"
#include "graph/graph.h"
#include "protocol/command.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"
#include "views/registry.h"

namespace morix {

struct WorkerState {
  WorkerState(ContextGraph g, std::unique_ptr<TokenCountCache> c)
      : graph(std::move(g)), cache(std::move(c)), lines(*cache) {}

  ContextGraph graph;
  std::unique_ptr<TokenCountCache> cache;
  // Counts rendered evidence and prompts through `cache`, with a private
  // per-line memo that changes no observable count; `clear_cache` goes
  // through it so that both memos are emptied.
  LineCounter lines;
  // Set by a command whose response is known to exceed the response limit
  // before it is built; the loop then ends as for any over-long response.
  bool response_over_limit = false;
  // Views of `graph`, empty at `init`.
  ViewRegistry views;
};

struct Initialized {
  std::unique_ptr<WorkerState> state;
  Value result;
};

// `init`: checks, builds the state and answers the fixed result object.
Result<Initialized> InitializeWorker(protocol::InitCommand& command);

// Every command after a successful `init`; `init` itself answers InvalidInput.
Result<Value> HandleCommand(WorkerState& state, protocol::Command& command);

}  // namespace morix
