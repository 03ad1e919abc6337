// O200kTokenizer: pre-split, then a whole-piece lookup before merging.
#include "prompt/tokenizer.h"

#include "common/rules.h"
#include "prompt/bpe.h"
#include "prompt/o200k_embed.h"
#include "prompt/pretokenize_pcre2.h"

namespace morix {

Result<std::unique_ptr<O200kTokenizer>> O200kTokenizer::Create() {
  auto ranks = RankTable::FromBlob(o200k::EmbeddedBlob());
  if (!ranks) return ranks.error();
  std::unique_ptr<O200kTokenizer> t(new O200kTokenizer(*ranks));
  // The splitter is made from t->ranks_, not from the local ranks, because the local ends with
  // this function while the splitter lives on in the object.
  auto splitter = Pcre2Splitter::Create(t->ranks_, Pcre2Splitter::Classes::kEmbedded);
  if (!splitter) return splitter.error();
  t->splitter_ = std::move(*splitter);
  return t;
}

O200kTokenizer::O200kTokenizer(const RankTable& ranks) : ranks_(ranks) {}

O200kTokenizer::~O200kTokenizer() = default;

uint64_t O200kTokenizer::CountPiece(std::string_view piece) const {
  return BytePairCount(ranks_, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
}

uint64_t O200kTokenizer::Count(std::string_view text) const {
  if (!IsValidUtf8(text)) {
    // Valid stretches count as usual; each stray byte counts one token.
    uint64_t total = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* stretch = begin;
    for (const char* p = begin; p < end;) {
      const char* at = p;
      // A one-byte step that yields U+FFFD is a stray byte; a real U+FFFD in the text takes three
      // bytes and stays in its stretch. For "ab", 0xFF, "cd" the total is Count("ab") + 1 +
      // Count("cd").
      if (DecodeUtf8(p, end) == 0xFFFD && p - at == 1) {
        total += Count(std::string_view(stretch, static_cast<size_t>(at - stretch))) + 1;
        stretch = p;
      }
    }
    return total + Count(std::string_view(stretch, static_cast<size_t>(end - stretch)));
  }
  uint64_t total = 0;
  for (size_t at = 0; at < text.size();) {
    // PieceEnd must return an offset past at, or the loop would not move on.
    const size_t end = splitter_->PieceEnd(text, at);
    total += CountPiece(text.substr(at, end - at));
    at = end;
  }
  return total;
}

}  // namespace morix
