// The citation order: node_id, source, document_digest by unsigned bytes,
// then start_line, end_line numerically. Blocks hold their citations in it.
//
//   std::sort(citations.begin(), citations.end(), CitationLess);
#pragma once

#include <compare>

#include "common/records.h"

namespace morix {

inline std::strong_ordering CompareCitations(const Citation& a, const Citation& b) {
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  if (auto c = a.node_id <=> b.node_id; c != 0) return c;
  if (auto c = a.source <=> b.source; c != 0) return c;
  if (auto c = a.document_digest <=> b.document_digest; c != 0) return c;
  if (auto c = a.start_line <=> b.start_line; c != 0) return c;
  return a.end_line <=> b.end_line;
}

inline bool CitationLess(const Citation& a, const Citation& b) { return CompareCitations(a, b) < 0; }

}  // namespace morix
