// Term extraction over ICU's Unicode properties and root-locale lowercasing,
// with an ASCII path in front.
#include "graph/terms.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <climits>

#include "graph/terms_scan.h"

namespace morix {
namespace terms_internal {

// Splits text into lowercased word pieces and counts them, taking ASCII by table and leaving other
// characters to ICU. TokenizeTerms drives the shared scan with a counting sink; the scan calls
// ClassifyWithIcu for characters outside its ASCII table, and the sink calls AppendLowercaseIcu
// for pieces flagged non-ASCII. ExtractQueryTerms filters that same count, so query terms are
// split and lowercased exactly like counted ones. The only state kept between calls is the case
// map, opened on first use.
uint8_t ClassifyWithIcu(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Alphabetic leaves out decimal digits, so the number categories are added: U+0663 (Nd) and
  // U+00BD (No) both count as alphanumeric.
  const bool alnum = u_isUAlphabetic(cp) ||
                     (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
  if (alnum) {
    uint8_t cls = kWordBit | kAlnumBit;
    // Both case bits may stay clear, as for digits or CJK; such a character never starts a case
    // change.
    if (u_isULowercase(cp)) cls |= kLowerBit;
    if (u_isUUppercase(cp)) cls |= kUpperBit;
    return cls;
  }
  return c == U'_' ? (kWordBit | kUnderscoreBit) : 0;
}

namespace {

// The root locale (""), never the default one: ICU takes the default from
// LC_ALL / LANG, and a Turkish default would turn "I" into a dotless i.
const UCaseMap* RootCaseMap() {
  // Opened once, with thread-safe initialisation, and never closed. A failure is kept too: later
  // calls get null and use the ASCII mapping.
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) {
      ucasemap_close(m);
      return static_cast<UCaseMap*>(nullptr);
    }
    return m;
  }();
  return map;
}

void AppendAsciiLower(std::string_view piece, std::string& out) {
  for (char c : piece) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
}

}  // namespace

void AppendLowercaseIcu(std::string_view piece, std::string& out) {
  const UCaseMap* map = RootCaseMap();
  // ICU lengths are int32_t; pieces come from texts far below that bound.
  if (map == nullptr || piece.size() > static_cast<size_t>(INT32_MAX / 4)) {
    AppendAsciiLower(piece, out);
    return;
  }
  // Output goes after what `out` already holds; `at` marks where to cut back to.
  const size_t at = out.size();
  // Full lowercase mappings are at most three times as long in UTF-8.
  size_t room = piece.size() + 8;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + room);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = ucasemap_utf8ToLower(map, out.data() + at, static_cast<int32_t>(room), piece.data(),
                                       static_cast<int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && len > 0) {
      // ICU reports the full length needed, so the second attempt fits exactly.
      room = static_cast<size_t>(len);
      continue;
    }
    // A result that fills the buffer without a terminator is only a warning, not a failure, and is
    // accepted.
    if (U_FAILURE(status) || len < 0) break;
    out.resize(at + static_cast<size_t>(len));
    return;
  }
  // Drops partial output so the fallback doesn't append after it.
  out.resize(at);
  AppendAsciiLower(piece, out);
}

}  // namespace terms_internal

TermCounts TokenizeTerms(std::string_view text) {
  TermCounts counts;
  terms_internal::CountingSink<TermCounts> sink{counts, {}};
  terms_internal::ScanTerms<false>(text, sink);
  return counts;
}

namespace {

constexpr std::string_view kStopWords[] = {
    "about", "and", "are", "can", "does", "for", "from", "how", "into", "please", "should",
    "than", "that", "the", "then", "this", "was", "were", "what", "which", "with",
};
static_assert(std::size(kStopWords) == 21);
// IsStopWord's binary search needs this order; a word inserted out of place stops the build.
static_assert(std::is_sorted(std::begin(kStopWords), std::end(kStopWords)));

}  // namespace

bool IsStopWord(std::string_view term) {
  return std::binary_search(std::begin(kStopWords), std::end(kStopWords), term);
}

TextSet ExtractQueryTerms(std::string_view query) {
  TermCounts counts = TokenizeTerms(query);
  TextSet terms;
  terms.reserve(counts.size());
  for (auto& entry : counts) {
    // Map keys are distinct and sorted, so the result needs no further sorting.
    if (!IsStopWord(entry.first)) terms.push_back(entry.first);
  }
  return terms;
}

std::string LowercasePiece(std::string_view piece) {
  std::string out;
  const bool non_ascii =
      std::any_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (non_ascii) {
    terms_internal::AppendLowercaseIcu(piece, out);
  } else {
    terms_internal::AppendAsciiLower(piece, out);
  }
  return out;
}

bool IsAlphanumeric(char32_t c) { return (terms_internal::ClassifyWithIcu(c) & terms_internal::kAlnumBit) != 0; }
bool IsWordCharacter(char32_t c) { return (terms_internal::ClassifyWithIcu(c) & terms_internal::kWordBit) != 0; }
bool IsLowercase(char32_t c) { return (terms_internal::ClassifyWithIcu(c) & terms_internal::kLowerBit) != 0; }
bool IsUppercase(char32_t c) { return (terms_internal::ClassifyWithIcu(c) & terms_internal::kUpperBit) != 0; }

}  // namespace morix
