// Any bytes as a session of request lines, run through the worker's own
// dispatch in process: every command on every state must answer or refuse,
// never crash. An `init` is prepended so that most lines reach the commands.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/command.h"
#include "worker/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static morix::protocol::RequestReader reader;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  morix::protocol::PaddedBuffer line;
  line.assign(R"({"id":0,"command":{"op":"init","domain":"fuzz","limits":{"max_documents":64,)"
              R"("max_document_bytes":65536,"max_total_bytes":1048576,"max_edges_per_document":16,)"
              R"("max_edges":256,"cache_entries":32,"cache_text_bytes":65536}}})");
  auto init = reader.Read(line);
  if (!init) return 0;
  auto made = morix::InitializeWorker(std::get<morix::protocol::InitCommand>(init->command));
  if (!made) return 0;
  morix::WorkerState& state = *made->state;
  size_t lines = 0;
  while (!input.empty() && lines++ < 64) {
    size_t lf = input.find('\n');
    std::string_view one = input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1);
    input.remove_prefix(one.size());
    line.assign(one);
    auto request = reader.Read(line);
    if (!request) continue;  // the loop would end here; keep exploring
    auto outcome = morix::HandleCommand(state, request->command);
    if (outcome) {
      std::string out;
      outcome->WriteSorted(out);
    }
    if (state.response_over_limit) break;
  }
  return 0;
}
