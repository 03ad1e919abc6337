// Builds the DocumentNode of a validated document: its digests, declared
// names and term occurrences, interning the terms in the graph's
// dictionary. Internal to the graph library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/result.h"
#include "graph/node.h"
#include "graph/term_dictionary.h"

namespace morix {

class NodeBuilder {
 public:
  explicit NodeBuilder(std::shared_ptr<TermDictionary> dict) : dict_(std::move(dict)) {}

  // `Integrity` when a digest cannot be written; the node is not indexed
  // (its slot is set when a graph inserts it).
  Result<std::unique_ptr<DocumentNode>> Build(Document doc);

  // Scan callbacks (see ScanTerms).
  void Piece(std::string_view piece, bool non_ascii);
  void Word(std::string_view word, bool non_ascii);
  void LineEnd();

 private:
  struct Local {
    TermId id;
    uint32_t count;
    uint32_t last_line_plus1;
    uint32_t line_count;
    uint32_t first_line;
    uint32_t pool_at;
    bool in_source;
  };
  struct LineHit {
    uint32_t local;
    uint32_t line;
  };

  std::shared_ptr<TermDictionary> dict_;
  std::vector<Local> locals_;
  std::vector<LineHit> hits_;
  std::vector<std::string> declared_;
  std::string scratch_;
  uint32_t line_ = 0;
  uint32_t words_in_line_ = 0;
  bool prev_keyword_ = false;
  bool in_source_ = false;
};

}  // namespace morix
