// Term extraction shared by document indexing and queries: every maximal
// word run that is a snake_case or camelCase name counts once whole, and
// every alphanumeric part of at least two bytes counts once, lowercased.
//
//   TermCounts c = TokenizeTerms("readXMLFile");   // read, readxmlfile, xmlfile
//   TextSet q = ExtractQueryTerms("How does the API work?");   // api, work
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/records.h"

namespace morix {

// Term -> number of times it was counted, in byte order of the terms.
using TermCounts = std::map<std::string, uint64_t, std::less<>>;

// Pure and thread-safe; any UTF-8 text, "" included.
TermCounts TokenizeTerms(std::string_view text);

// The distinct terms of `query` in byte order, without the 21 stop words.
TextSet ExtractQueryTerms(std::string_view query);

// One of "the", "and", "for", ... (exact bytes, lowercase ASCII).
bool IsStopWord(std::string_view term);

// The full default lowercase mapping of `piece` as a whole (root locale, so
// no language rules; Final_Sigma sees only `piece`).
std::string LowercasePiece(std::string_view piece);

// Character classes of term extraction (code points).
bool IsAlphanumeric(char32_t c);   // ASCII letter or digit, Alphabetic, or gc Nd/Nl/No
bool IsWordCharacter(char32_t c);  // '_' or alphanumeric
bool IsLowercase(char32_t c);      // derived Lowercase
bool IsUppercase(char32_t c);      // derived Uppercase

}  // namespace morix
