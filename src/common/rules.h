// Value rules shared by every subsystem, and the small UTF-8 helpers they
// need. Texts are UTF-8; lengths are bytes; character rules look at decoded
// code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morix {

inline constexpr size_t kMaxIdentifierBytes = 128;
inline constexpr size_t kMaxLabelBytes = 2048;
inline constexpr size_t kMaxDomainBytes = 256;

// 1 to 128 bytes, each from 0x21 to 0x7E.
bool IsIdentifier(std::string_view s);
// 1 to 2048 bytes; no code point below U+0020 and none from U+007F to U+009F.
bool IsLabelText(std::string_view s);
// Exactly 64 characters of 0-9 and a-f.
bool IsHex64(std::string_view s);
// 1 to 256 bytes; any characters. Also the rule of a policy revision.
inline bool IsDomain(std::string_view s) { return !s.empty() && s.size() <= kMaxDomainBytes; }

// The Unicode White_Space property (25 code points).
bool IsWhiteSpace(char32_t c);
// True when every character of `s` is White_Space (so also for "").
bool IsBlank(std::string_view s);
// `s` without White_Space at either end.
std::string_view TrimWhiteSpace(std::string_view s);

// Decodes one code point at `p` (p < end). Invalid or truncated input yields
// U+FFFD and advances one byte, so every loop terminates.
char32_t DecodeUtf8(const char*& p, const char* end);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF): simdjson's validator, the same one its parser
// runs over every request line.
bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 form of code point `c` (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

}  // namespace morix
