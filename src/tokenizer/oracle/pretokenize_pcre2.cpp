// Pcre2Splitter: builds the pattern text, compiles it with JIT and matches
// one piece at a time with per-thread match state.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/oracle/pretokenize_pcre2.h"

#include <pcre2.h>

#include <cstdio>

#include "common/rules.h"

namespace morix {

namespace {

// Splits text by running one anchored PCRE2 pattern again and again, each match starting where the
// last piece ended. Create builds the pattern, first widening its classes through NewCodePoints if
// the embedded table is to count, then compiles it and tries JIT. The compiled code belongs to the
// splitter and is shared by its callers, while the scratch memory for matching belongs to the
// thread, which is what lets PieceEnd run concurrently.
pcre2_code* Code(void* p) { return static_cast<pcre2_code*>(p); }

// The White_Space property, for `\s`.
constexpr const char* kWhiteSpaceItems =
    "\\t\\n\\x0B\\x0C\\r\\x20\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

// Each thread keeps its own match data and JIT stack.
struct MatchState {
  // One offset pair is enough, since only the bounds of the whole match are read. Any of these
  // pointers may be null after a failed allocation, and PieceEnd tests `data` and `context` before
  // use.
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

// Created on a thread's first match and freed when the thread ends; all splitters used on that
// thread share it.
MatchState& ThreadMatchState() {
  thread_local MatchState state;
  return state;
}


// Returns null when the pattern is rejected. The caller owns the result and releases it with
// pcre2_code_free.
pcre2_code* Compile(const std::string& pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE error_at = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                       &error_at, nullptr);
}

// Class items for the sorted code points `cps`: "\x{a}-\x{b}" per run.
std::string Ranges(const std::vector<char32_t>& cps) {
  // 0x41, 0x42, 0x43, 0x50 become "\x{41}-\x{43}\x{50}". An empty list gives an empty string,
  // which leaves the class it is added to unchanged.
  std::string out;
  char buf[48];
  for (size_t i = 0; i < cps.size();) {
    size_t j = i;
    while (j + 1 < cps.size() && cps[j + 1] == cps[j] + 1) ++j;
    if (j == i) {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cps[i]));
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(cps[i]), static_cast<unsigned>(cps[j]));
    }
    out += buf;
    i = j + 1;
  }
  return out;
}

// Text to paste inside the brackets of BuildPattern's classes. With all four empty, the pattern
// rests on PCRE2's own tables alone.
struct Additions {
  std::string letters;  // any letter: for [^...\p{L}...]
  std::string numbers;
  std::string upper_side;
  std::string lower_side;
};

// The code points that the embedded table puts in a class and PCRE2 calls
// unassigned (Cn).
Result<Additions> NewCodePoints(const RankTable& table) {
  pcre2_code* unassigned = Compile("\\p{Cn}", PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED);
  if (unassigned == nullptr) return WorkerError::kTokenizer;
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  std::vector<char32_t> letters;
  std::vector<char32_t> numbers;
  std::vector<char32_t> upper;
  std::vector<char32_t> lower;
  std::string buf;
  for (char32_t c = 0; c < o200k::kCodePoints; ++c) {
    // Surrogates have no valid UTF-8 form, and the subject must be valid because the match checks
    // it.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const uint8_t cls = table.ClassOf(c);
    if ((cls & (o200k::kLetter | o200k::kNumber | o200k::kUpperSide | o200k::kLowerSide)) == 0) continue;
    buf.clear();
    AppendUtf8(buf, c);
    int rc = pcre2_match(unassigned, reinterpret_cast<PCRE2_SPTR>(buf.data()), buf.size(), 0, 0, data, nullptr);
    // A negative result here means that PCRE2 already knows the character, so its own properties
    // cover it.
    if (rc < 0) continue;
    if (cls & o200k::kLetter) letters.push_back(c);
    if (cls & o200k::kNumber) numbers.push_back(c);
    if (cls & o200k::kUpperSide) upper.push_back(c);
    if (cls & o200k::kLowerSide) lower.push_back(c);
  }
  pcre2_match_data_free(data);
  pcre2_code_free(unassigned);
  return Additions{Ranges(letters), Ranges(numbers), Ranges(upper), Ranges(lower)};
}

// The order of alternatives decides, as the first that matches wins. For "  a" the letter
// alternatives fail at the first space, and `\s+(?!\S)` gives back one space, so the pieces are "
// " and " a". New letters and numbers must also enter the negated classes, or they would match
// there as punctuation does.
std::string BuildPattern(const Additions& add) {
  const std::string ws = kWhiteSpaceItems;
  const std::string not_crlf_letter_number = "[^\\r\\n\\p{L}\\p{N}" + add.letters + add.numbers + "]";
  const std::string upper = "[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}" + add.upper_side + "]";
  const std::string lower = "[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}" + add.lower_side + "]";
  const std::string contraction = "(?i:'s|'t|'re|'ve|'m|'ll|'d)?";
  const std::string number = "[\\p{N}" + add.numbers + "]";
  const std::string not_space_letter_number = "[^" + ws + "\\p{L}\\p{N}" + add.letters + add.numbers + "]";
  const std::string space = "[" + ws + "]";
  const std::string not_space = "[^" + ws + "]";
  return not_crlf_letter_number + "?" + upper + "*" + lower + "+" + contraction + "|" +  //
         not_crlf_letter_number + "?" + upper + "+" + lower + "*" + contraction + "|" +  //
         number + "{1,3}|" +                                                           //
         " ?" + not_space_letter_number + "+[\\r\\n/]*|" +                             //
         space + "*[\\r\\n]+|" +                                                       //
         space + "+(?!" + not_space + ")|" +                                           //
         space + "+";
}

size_t CharEnd(std::string_view text, size_t offset) {
  const char* p = text.data() + offset;
  DecodeUtf8(p, text.data() + text.size());
  return static_cast<size_t>(p - text.data());
}

}  // namespace

Result<std::unique_ptr<Pcre2Splitter>> Pcre2Splitter::Create(const RankTable& table, Classes classes) {
  Additions add;
  if (classes == Classes::kEmbedded) {
    auto found = NewCodePoints(table);
    if (!found) return found.error();
    add = std::move(*found);
  }
  std::unique_ptr<Pcre2Splitter> s(new Pcre2Splitter());
  s->pattern_ = BuildPattern(add);
  pcre2_code* code = Compile(s->pattern_, PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED);
  if (code == nullptr) return WorkerError::kTokenizer;
  s->code_ = code;
  // A failed JIT compilation is no error: PieceEnd then uses the interpreter.
  s->jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return s;
}

Pcre2Splitter::~Pcre2Splitter() { pcre2_code_free(Code(code_)); }

size_t Pcre2Splitter::PieceEnd(std::string_view text, size_t offset) const {
  MatchState& st = ThreadMatchState();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = -1;
  if (st.data != nullptr) {
    if (jit_ && st.context != nullptr) {
      rc = pcre2_jit_match(Code(code_), subject, text.size(), offset, 0, st.data, st.context);
    } else {
      // Skips the UTF-8 check, which would otherwise be repeated for each piece; pcre2_jit_match
      // makes none either. Hence the demand for valid input.
      rc = pcre2_match(Code(code_), subject, text.size(), offset, PCRE2_NO_UTF_CHECK, st.data, nullptr);
    }
  }
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.data);
    // Requiring an end beyond `offset` guarantees progress, without which Split would not finish.
    if (ov[0] == offset && ov[1] > offset && ov[1] <= text.size()) return ov[1];
  }
  // Every character starts a match, so this is unreachable; still end the
  // piece after one character rather than loop.
  return CharEnd(text, offset);
}

// The pieces are views into `text`, so its storage must outlive them. Empty text gives no pieces.
std::vector<std::string_view> Pcre2Splitter::Split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < text.size();) {
    size_t end = PieceEnd(text, at);
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

}  // namespace morix
