// A graph, a token-count cache and a view registry for the view tests, and
// the document digest written out from its payload.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/digest.h"
#include "graph/graph.h"
#include "graph/graph_fixture.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"
#include "views/registry.h"

namespace morix {

class ViewFixture : public GraphFixture {
 public:
  void SetUp() override {
    ResetGraph();
    if (!cache_) {
      auto c = TokenCountCache::Create(2048, 8 << 20);
      ASSERT_TRUE(c);
      cache_ = std::move(*c);
      lines_ = std::make_unique<LineCounter>(*cache_);
    }
    views_ = ViewRegistry();
  }

  void Add(const std::string& id, const std::string& source, const std::string& text) {
    Put(Document{id, source, text, 1});
  }
  ContextViewHandle Define(const std::string& id, TextSet allowed, TextSet writable = {},
                           const std::string& policy = "p1") {
    auto h = views_.DefineView(ContextViewSpec{id, std::move(allowed), std::move(writable), policy});
    EXPECT_TRUE(h);
    return h ? *h : ContextViewHandle{};
  }

  // The "morix.document.v1" digest of a document with start line 1 whose
  // texts hold no character that needs escaping but the line feed.
  static std::string DocDigest(const std::string& id, const std::string& source, const std::string& text) {
    std::string escaped;
    for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return *TaggedDigest("morix.document.v1", "{\"id\":\"" + id + "\",\"source\":\"" + source + "\",\"text\":\"" +
                                                  escaped + "\",\"start_line\":1}");
  }

  std::unique_ptr<TokenCountCache> cache_;
  std::unique_ptr<LineCounter> lines_;
  ViewRegistry views_;
};

}  // namespace morix
