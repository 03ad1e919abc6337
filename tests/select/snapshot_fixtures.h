// Small builders shared by the snapshot, delta and prompt tests: citations,
// blocks, a real token-count cache, and snapshots sealed with counters that
// pass verification.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/records.h"
#include "select/snapshot.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"

namespace morix::testing {

inline std::string Hex(char c) { return std::string(64, c); }

// Forwards counting alone to a real cache: it names no entries, stored
// counts or fingerprints, so a line counter over it renders and counts every
// text as it stands (the plain form of what keyed lines save).
class PlainCountingCache : public TokenCountCache {
 public:
  explicit PlainCountingCache(std::unique_ptr<TokenCountCache> inner) : inner_(std::move(inner)) {}
  uint64_t Count(std::string_view text) override { return inner_->Count(text); }
  uint64_t CountWith(std::string_view text, const std::function<uint64_t()>& compute) override {
    return inner_->CountWith(text, compute);
  }
  uint64_t CountUncached(std::string_view text) const override { return inner_->CountUncached(text); }
  TokenCacheStats Stats() const override { return inner_->Stats(); }
  uint64_t max_entries() const override { return inner_->max_entries(); }
  uint64_t max_text_bytes() const override { return inner_->max_text_bytes(); }
  Status Clear() override { return inner_->Clear(); }

 private:
  std::unique_ptr<TokenCountCache> inner_;
};

inline Citation Cite(std::string node, std::string source, char digest, uint64_t start, uint64_t end) {
  return Citation{std::move(node), std::move(source), Hex(digest), start, end};
}

inline std::unique_ptr<TokenCountCache> MakeCache(uint64_t entries = 2048, uint64_t bytes = 8u << 20) {
  auto cache = TokenCountCache::Create(entries, bytes);
  EXPECT_TRUE(cache.ok());
  return std::move(*cache);
}

// Number of count_tokens calls made so far.
inline uint64_t Calls(const TokenCountCache& cache) {
  TokenCacheStats s = cache.Stats();
  return s.hits + s.misses;
}

// A cache plus the line counter that every counting operation takes.
struct Counting {
  std::unique_ptr<TokenCountCache> cache = MakeCache();
  LineCounter lines{*cache};

  uint64_t calls() const { return Calls(*cache); }
};

// Seals `blocks` with the counters verification recomputes filled in
// correctly (selected_sources from the distinct node ids, rendered_tokens
// from encoding the rendered text) and a budget of `available`.
inline ContextSnapshot Seal(std::vector<EvidenceBlock> blocks, const TokenCountCache& cache,
                            uint64_t available = 1000000, std::string domain = "docs",
                            std::string policy = "local-owner.v1", uint64_t revision = 7,
                            SelectionStats stats = {}) {
  std::set<std::string> nodes;
  for (const EvidenceBlock& b : blocks) {
    for (const Citation& c : b.citations) nodes.insert(c.node_id);
  }
  stats.selected_blocks = blocks.size();
  stats.selected_sources = nodes.size();
  stats.rendered_tokens = cache.CountUncached(RenderEvidenceText(blocks));
  stats.available_tokens = available;
  auto s = NewContextSnapshot(std::move(domain), std::move(policy), std::string(kTokenizerId), revision,
                              std::move(blocks), stats);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

// Reseals after a field was changed on purpose, so that only the change
// itself can fail verification.
inline void Reseal(ContextSnapshot& s) {
  auto id = ContextSnapshotDigest(s);
  ASSERT_TRUE(id.ok());
  s.id = *id;
}

// Three blocks over two documents: a typical small selection.
inline std::vector<EvidenceBlock> SampleBlocks() {
  return {
      EvidenceBlock{"alpha line one\nalpha line two", {Cite("doc-a", "src/a.md", 'a', 1, 2)}},
      EvidenceBlock{"beta \"quoted\" text", {Cite("doc-b", "src/b.md", 'b', 10, 12)}},
      EvidenceBlock{"gamma", {Cite("doc-a", "src/a.md", 'a', 5, 5), Cite("doc-b", "src/b.md", 'b', 3, 4)}},
  };
}

}  // namespace morix::testing
