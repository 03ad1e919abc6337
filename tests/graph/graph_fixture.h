// A fixture holding one graph, for the tests that fill a graph with
// documents and links and then compile, check or view it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "graph/graph.h"

namespace morix {

class GraphFixture : public ::testing::Test {
 public:
  // Replaces the graph with an empty one.
  void ResetGraph(const GraphLimits& limits = GraphLimits{}) {
    auto g = ContextGraph::Create("d", limits);
    ASSERT_TRUE(g);
    graph_ = std::make_unique<ContextGraph>(std::move(*g));
  }
  // Upserts `doc`, which must change the graph.
  void Put(Document doc) {
    const std::string id = doc.id;
    auto r = graph_->Upsert(std::move(doc));
    ASSERT_TRUE(r && *r) << id;
  }
  // Adds a link that must be new.
  void Link(const std::string& from, const std::string& to, EdgeKind kind) {
    auto r = graph_->Link(from, to, kind);
    ASSERT_TRUE(r && *r) << from << " -> " << to;
  }

  std::unique_ptr<ContextGraph> graph_;
};

}  // namespace morix
