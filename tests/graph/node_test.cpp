// Node contents built by upsert: term occurrences (weights, line lists,
// flags) and declared names.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/document.h"
#include "graph/graph.h"
#include "graph/terms.h"

namespace morix {
namespace {

struct Occ {
  std::vector<uint64_t> lines;
  int weight = 0;
  bool in_lines = false;
  bool in_source = false;
  bool operator==(const Occ&) const = default;
};
using OccMap = std::map<std::string, Occ>;

// The term map exactly as the upsert steps describe it: each line content
// tokenized on its own, then the source.
OccMap ExpectedTerms(const Document& d) {
  OccMap m;
  uint64_t i = 0;
  for (std::string_view content : LineContents(d.text)) {
    for (const auto& [term, count] : TokenizeTerms(content)) {
      Occ& o = m[term];
      o.weight = std::min<int>(3, o.weight + static_cast<int>(std::min<uint64_t>(3, count)));
      o.lines.push_back(i);
      o.in_lines = true;
    }
    ++i;
  }
  for (const auto& [term, count] : TokenizeTerms(d.source)) {
    Occ& o = m[term];
    o.weight = std::min<int>(3, o.weight + static_cast<int>(std::min<uint64_t>(3, count)));
    o.in_source = true;
  }
  return m;
}

OccMap ActualTerms(const DocumentNode& n) {
  OccMap m;
  for (const auto& [term, occ] : n.SortedTerms()) {
    m[std::string(term)] = Occ{occ.lines.ToVector(), occ.weight, occ.in_lines, occ.in_source};
  }
  return m;
}

ContextGraph NewGraph() { return std::move(*ContextGraph::Create("test", GraphLimits{})); }

TEST(NodeTermsTest, WeightsLinesAndFlags) {
  ContextGraph g = NewGraph();
  const std::string text =
      "alpha alpha alpha alpha alpha\n"  // line 0: five times
      "beta\n"                           // line 1
      "gamma\n"                          // line 2
      "\n"
      "beta delta\n";                    // line 4
  ASSERT_TRUE(*g.Upsert(Document{"d", "src/gamma-zeta.txt", text, 1}));
  const DocumentNode* n = g.Find("d");
  ASSERT_NE(n, nullptr);

  auto alpha = n->FindTerm("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->weight, 3);
  EXPECT_EQ(alpha->lines.ToVector(), (std::vector<uint64_t>{0}));
  EXPECT_TRUE(alpha->in_lines);
  EXPECT_FALSE(alpha->in_source);

  auto beta = n->FindTerm("beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->weight, 2);
  EXPECT_EQ(beta->lines.ToVector(), (std::vector<uint64_t>{1, 4}));

  auto zeta = n->FindTerm("zeta");  // only in the source
  ASSERT_TRUE(zeta);
  EXPECT_EQ(zeta->weight, 1);
  EXPECT_TRUE(zeta->lines.empty());
  EXPECT_FALSE(zeta->in_lines);
  EXPECT_TRUE(zeta->in_source);

  auto gamma = n->FindTerm("gamma");  // line 2 and the source
  ASSERT_TRUE(gamma);
  EXPECT_EQ(gamma->weight, 2);
  EXPECT_EQ(gamma->lines.ToVector(), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(gamma->in_lines);
  EXPECT_TRUE(gamma->in_source);

  EXPECT_FALSE(n->FindTerm("epsilon"));
  EXPECT_FALSE(n->FindTerm("Alpha"));

  // The postings carry the same weights.
  for (const char* term : {"alpha", "beta", "zeta", "gamma"}) {
    auto postings = g.Postings(term);
    ASSERT_EQ(postings.size(), 1u) << term;
    EXPECT_EQ(postings[0].slot(), n->index());
    EXPECT_EQ(postings[0].weight(), n->FindTerm(term)->weight) << term;
  }
}

TEST(NodeTermsTest, LineListLookups) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(*g.Upsert(Document{"d", "s", "x\nkey\nx\nx\nkey\nx\nkey\n", 10}));
  auto key = g.Find("d")->FindTerm("key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->lines.size(), 3u);
  EXPECT_EQ(key->lines.FirstAtLeast(0), 1u);
  EXPECT_EQ(key->lines.FirstAtLeast(2), 4u);
  EXPECT_EQ(key->lines.FirstAtLeast(4), 4u);
  EXPECT_EQ(key->lines.FirstAtLeast(6), 6u);
  EXPECT_EQ(key->lines.FirstAtLeast(7), std::nullopt);
  auto x = g.Find("d")->FindTerm(g.FindTerm("x"));
  EXPECT_FALSE(x);  // one byte: not a term
}

TEST(NodeTermsTest, NoTermsAndLongTerms) {
  ContextGraph g = NewGraph();
  // Only one-byte pieces: a node without terms.
  ASSERT_TRUE(*g.Upsert(Document{"empty", "s", "a b c\n+ - *", 1}));
  EXPECT_EQ(g.Find("empty")->term_count(), 0u);
  EXPECT_TRUE(g.Find("empty")->SortedTerms().empty());
  EXPECT_EQ(g.term_count(), 0u);
  // Terms longer than any inline buffer, sharing long prefixes.
  const std::string a(40, 'q');
  const std::string b = a + "r";
  ASSERT_TRUE(*g.Upsert(Document{"long", "s", a + " " + b + "\n" + b, 1}));
  auto occ = g.Find("long")->FindTerm(b);
  ASSERT_TRUE(occ);
  EXPECT_EQ(occ->lines.ToVector(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(g.Find("long")->FindTerm(a)->weight, 1);
  EXPECT_EQ(g.TermText(g.FindTerm(b)), b);
  ASSERT_TRUE(*g.Remove("long"));
  EXPECT_EQ(g.FindTerm(a), kNoTerm);
  ASSERT_TRUE(*g.Remove("empty"));
  ASSERT_TRUE(*g.Upsert(Document{"again", "s", b, 1}));
  EXPECT_EQ(g.Postings(b).size(), 1u);
}

// The single-scan builder against the per-line definition, on random
// multi-line texts with CR, LF and non-ASCII letters.
TEST(NodeTermsTest, MatchesPerLineTokenization) {
  const std::vector<std::string> alphabet = {"a", "b", "Q", "R", "_", "1", " ", " ", "\n", "\n", "\r", "-",
                                             "\xc3\xa9", "\xce\xa3", "\xc4\xb0", "xy", "fooBar", "foo", "zz"};
  std::mt19937 rng(7);
  ContextGraph g = NewGraph();
  for (int round = 0; round < 400; ++round) {
    std::string text = "v";
    const size_t len = rng() % 80;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::string source = "src/";
    for (size_t i = 0; i < rng() % 6; ++i) source += alphabet[rng() % 8];
    Document d{"doc" + std::to_string(round % 5), source, text, 1};
    OccMap expected = ExpectedTerms(d);
    ASSERT_TRUE(g.Upsert(d));
    const DocumentNode* n = g.Find(d.id);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(ActualTerms(*n), expected) << text;
    EXPECT_EQ(n->term_count(), expected.size());
  }
}

// Texts dense in distinct terms outgrow the builder's table of the
// document's own terms while it fills; short and long terms, repeats
// after each growth and capitals folded onto a term seen before must all
// still meet their first occurrence.
TEST(NodeTermsTest, ManyDistinctTermsMatchPerLineTokenization) {
  GraphLimits limits;
  limits.max_document_bytes = 1 << 20;
  ContextGraph g = std::move(*ContextGraph::Create("test", limits));
  std::mt19937 rng(11);
  for (size_t distinct : {30u, 33u, 200u, 1500u, 9000u}) {
    std::string text;
    for (size_t i = 0; i < 3 * distinct; ++i) {
      const size_t w = rng() % distinct;
      const char* stem = w % 3 == 0 ? "k" : w % 3 == 1 ? (rng() % 2 ? "Term" : "term") : "a_long_name_";
      std::string word = stem + std::to_string(w);
      text += word;
      text += rng() % 8 == 0 ? "\n" : " ";
    }
    Document d{"many" + std::to_string(distinct), "src/many", text, 1};
    ASSERT_TRUE(*g.Upsert(d));
    const DocumentNode* node = g.Find(d.id);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(ActualTerms(*node), ExpectedTerms(d)) << distinct;
  }
}

// Line lists are stored in 1, 2 or 4 bytes per element, as the line count
// needs; a term on every line and the indexes at either side of each width
// change must survive, with and without a final line feed.
TEST(NodeTermsTest, LongDocumentsKeepEveryLineIndex) {
  GraphLimits limits;
  limits.max_document_bytes = 1 << 20;
  auto made = ContextGraph::Create("test", limits);
  ASSERT_TRUE(made);
  ContextGraph g = std::move(*made);
  for (size_t n : {255u, 256u, 257u, 65535u, 65536u, 65537u}) {
    for (bool final_feed : {false, true}) {
      std::vector<std::string> lines(n, "all");
      lines[1] += " key";
      lines[n / 2] += " key";
      lines[n - 2] += " key";
      lines[n - 1] += " key last";
      std::string text;
      for (const std::string& l : lines) text += l + "\n";
      if (!final_feed) text.pop_back();
      Document d{"d" + std::to_string(n), "src/last", text, 1};
      ASSERT_TRUE(*g.Upsert(d));
      const DocumentNode* node = g.Find(d.id);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(ActualTerms(*node), ExpectedTerms(d)) << n << " " << final_feed;
      EXPECT_EQ(node->FindTerm("all")->lines.size(), n) << n << " " << final_feed;
    }
  }
}

struct DeclCase {
  const char* text;
  TextSet expected;
};

TEST(ExtractDeclarationsTest, Lines) {
  const DeclCase cases[] = {
      {"pub fn main() {", {"main"}},
      {"class Foo(Base):", {"foo"}},
      {"    def __init__(self):", {"__init__"}},
      {"export default function render() {", {"render"}},
      {"Fn main", {}},
      {"struct JSONWriter;", {"jsonwriter"}},
      {"a b c d e f g fn main", {}},    // keyword is the eighth word
      {"a b c d e f fn main", {"main"}},  // keyword seventh, name eighth
      {"fn fn x", {"fn", "x"}},
      {"fn", {}},
      {"fn\nmain", {}},  // the name must be on the keyword's line
      {"enum Color {\r\ninterface Shape {\ntrait Draw", {"color", "draw", "shape"}},
      {"class \xc3\x9c" "ber", {"\xc3\xbc" "ber"}},
      {"class X; class Y", {"x", "y"}},
      {"x = 'class' + b", {"b"}},  // a quoted keyword is still a word
      {"structs Foo", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractDeclarations(c.text), c.expected) << c.text;
}

TEST(NodeDeclarationsTest, StoredWithTheNode) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(*g.Upsert(Document{"d", "s", "class ParseConfig:\n  def load(self):\n", 1}));
  const DocumentNode* n = g.Find("d");
  EXPECT_EQ(n->declarations(), (TextSet{"load", "parseconfig"}));
  EXPECT_TRUE(n->Declares("parseconfig"));
  EXPECT_FALSE(n->Declares("ParseConfig"));
  EXPECT_FALSE(n->Declares("self"));
}

}  // namespace
}  // namespace morix
