// Reading one 32 MiB `replace_source` line of 128 documents: the full read
// (prescan, parse, records) beside simdjson's bare parse of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "common/json_writer.h"
#include "protocol/command.h"

namespace {

// Builds one large request line on first use and times three readings of it: simdjson alone, the
// full request reader, and the prescan alone. The benchmarks share the same static buffer and
// report throughput over its whole size, so their figures compare directly. The generator's fixed
// seed makes every run read the same bytes.
const morix::protocol::PaddedBuffer& Line() {
  static morix::protocol::PaddedBuffer line = [] {
    std::mt19937_64 rng(7);
    const char* words[] = {"parse", "config", "the", "struct", "Value", "return", "{", "}", "x_y", "42",
                           "\"quoted\"", "tab\there", "naïve", "日本語", "fn", "main()", "//", "\\path"};
    std::string out = "{\"id\":1,\"command\":{\"op\":\"replace_source\",\"source\":\"src/big\",\"documents\":[";
    // The limit splits evenly into 33554432 / 128 = 262144 bytes per document. Holding back 200
    // leaves 261944 for the text, with room for its JSON fields and for the last word to
    // overshoot.
    const size_t per_doc = (32u << 20) / 128 - 200;
    for (int d = 0; d < 128; ++d) {
      std::string text;
      // Starts at 2 for the enclosing quotes. Each word then adds its own escaped length less its
      // quotes, so the loop measures the encoded text without encoding it.
      size_t escaped = 2;
      while (escaped < per_doc) {
        std::string w = words[rng() % (sizeof(words) / sizeof(words[0]))];
        w += (rng() % 9 == 0) ? '\n' : ' ';
        escaped += morix::JsonStringLength(w) - 2;
        text += w;
      }
      if (d) out += ',';
      out += "{\"id\":\"doc" + std::to_string(d) + "\",\"source\":\"src/big\",\"text\":";
      morix::AppendJsonString(out, text);
      out += ",\"start_line\":1}";
    }
    out += "]}}\n";
    if (out.size() > 33554432) std::abort();  // must stay within the frame limit
    morix::protocol::PaddedBuffer b;
    b.assign(out);
    return b;
  }();
  return line;
}

void BM_BareSimdjsonParse(benchmark::State& state) {
  const auto& line = Line();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    // The false tells simdjson not to copy the input, which requires readable padding after the
    // line.
    auto err = parser.parse(line.data(), line.size(), false).get(root);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BareSimdjsonParse)->Unit(benchmark::kMillisecond);

void BM_FullRequestRead(benchmark::State& state) {
  const auto& line = Line();
  morix::protocol::RequestReader reader;
  for (auto _ : state) {
    auto request = reader.Read(line);
    if (!request) state.SkipWithError("refused");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_FullRequestRead)->Unit(benchmark::kMillisecond);

void BM_PrescanOnly(benchmark::State& state) {
  const auto& line = Line();
  for (auto _ : state) benchmark::DoNotOptimize(morix::protocol::PrescanJson(line.view()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PrescanOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
