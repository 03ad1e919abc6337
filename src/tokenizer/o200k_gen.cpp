// Build-time tool: turns the o200k_base rank table (.tiktoken text form) and
// the pre-splitting character classes into the binary blob the tokenizer
// embeds (layout in tokenizer/o200k_data_internal.h).
//   o200k_gen <o200k_base.tiktoken> <split_classes.txt> <out.bin>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tokenizer/o200k_data_internal.h"

namespace {

using morix::o200k::BlobHeader;

// Checks the rank table and the class ranges, then packs both into one binary image that is read
// through the offsets in its header. main takes tokens indexed by rank from ReadRanks and one
// class byte per code point from ReadClasses, and derives from them a hash table, two byte-pair
// tables and a two-stage class table. Append and Align lay the sections out in turn, and the
// header is copied in last, once its offsets are known. Fail ends the run with status 1.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "o200k_gen: %s\n", why.c_str());
  std::exit(1);
}

bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The length must be a non-zero multiple of four, and '=' may stand only in the last one or two
// places of the final group. On false, `out` may hold a partial result.
bool DecodeBase64(const std::string& in, std::string& out) {
  out.clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        if (i + 4 != in.size() || j < 2) return false;
        v[j] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;
        v[j] = Base64Value(c);
        if (v[j] < 0) return false;
      }
    }
    // Four 6-bit values make 24 bits, and each '=' drops one output byte. "QUI=" gives 16, 20, 8,
    // 0, so w is 0x414200, and with pad 1 only 'A' and 'B' are kept.
    uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return true;
}

// Each line is a base64 token, a space and a decimal rank, and even the last line needs its
// newline. An empty file passes the loop but fails the single-byte check.
std::vector<std::string> ReadRanks(const char* path) {
  std::string text;
  if (!ReadFile(path, text)) Fail(std::string("cannot read ") + path);
  std::vector<std::string> tokens;
  std::map<std::string, uint32_t> seen;
  size_t pos = 0;
  size_t line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) Fail("rank table does not end with a newline");
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) Fail("line " + std::to_string(line_no) + ": no space");
    std::string token;
    if (!DecodeBase64(line.substr(0, sp), token)) Fail("line " + std::to_string(line_no) + ": bad base64");
    std::string rank_text = line.substr(sp + 1);
    if (rank_text.empty() || rank_text.find_first_not_of("0123456789") != std::string::npos) {
      Fail("line " + std::to_string(line_no) + ": bad rank");
    }
    // Ranks must be 0, 1, 2, ... so that a rank indexes the token list.
    if (std::stoul(rank_text) != tokens.size()) Fail("line " + std::to_string(line_no) + ": ranks out of order");
    if (!seen.emplace(token, static_cast<uint32_t>(tokens.size())).second) {
      Fail("line " + std::to_string(line_no) + ": repeated token");
    }
    tokens.push_back(token);
  }
  // A rank must fit the low kSlotRankBits bits of a slot's first word, because main stores the
  // token's length in the bits above.
  if (tokens.size() >= (size_t{1} << morix::o200k::kSlotRankBits)) Fail("too many tokens");
  // Byte-pair merging relies on every single byte being a token.
  for (int b = 0; b < 256; ++b) {
    if (!seen.count(std::string(1, static_cast<char>(b)))) Fail("byte " + std::to_string(b) + " is not a token");
  }
  return tokens;
}

// Ranges are hexadecimal and inclusive: "41 5A upper" marks the 26 code points from 0x41 to 0x5A.
// Code points that no range covers keep class 0.
std::vector<uint8_t> ReadClasses(const char* path) {
  std::string text;
  if (!ReadFile(path, text)) Fail(std::string("cannot read ") + path);
  const std::map<std::string, uint8_t> names = {
      {"upper", morix::o200k::kClassUpper}, {"lower", morix::o200k::kClassLower},
      {"letter", morix::o200k::kClassLetter}, {"mark", morix::o200k::kClassMark},
      {"number", morix::o200k::kClassNumber}, {"space", morix::o200k::kClassSpace}};
  std::vector<uint8_t> cls(morix::o200k::kCodePoints, 0);
  // Coverage is kept apart from the class value, so a code point listed twice is caught even when
  // both lines name the same class.
  std::vector<bool> set(morix::o200k::kCodePoints, false);
  std::istringstream in(text);
  std::string line;
  size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string first;
    std::string last;
    std::string name;
    std::string extra;
    if (!(fields >> first >> last >> name) || (fields >> extra)) {
      Fail("classes line " + std::to_string(line_no) + ": expected 'first last class'");
    }
    auto it = names.find(name);
    if (it == names.end()) Fail("classes line " + std::to_string(line_no) + ": unknown class " + name);
    char* e1 = nullptr;
    char* e2 = nullptr;
    unsigned long lo = std::strtoul(first.c_str(), &e1, 16);
    unsigned long hi = std::strtoul(last.c_str(), &e2, 16);
    if (*e1 != 0 || *e2 != 0 || lo > hi || hi >= morix::o200k::kCodePoints) {
      Fail("classes line " + std::to_string(line_no) + ": bad range");
    }
    for (unsigned long c = lo; c <= hi; ++c) {
      if (set[c]) Fail("classes line " + std::to_string(line_no) + ": overlapping ranges");
      set[c] = true;
      cls[c] = it->second;
    }
  }
  return cls;
}

// Copies the elements' memory as it stands, so a reader of the blob must share this machine's byte
// order and the layout of T.
template <class T>
void Append(std::vector<uint8_t>& blob, const T* data, size_t count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  blob.insert(blob.end(), bytes, bytes + count * sizeof(T));
}

// Pads with zeros to the next multiple of 64: 130 bytes become 192, and 128 stay. The embedded
// blob starts on a 64-byte boundary, so aligned offsets give aligned addresses.
void Align(std::vector<uint8_t>& blob) {
  while (blob.size() % 64 != 0) blob.push_back(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: o200k_gen <o200k_base.tiktoken> <split_classes.txt> <out.bin>");
  std::vector<std::string> tokens = ReadRanks(argv[1]);
  std::vector<uint8_t> classes = ReadClasses(argv[2]);

  BlobHeader h{};
  h.magic = morix::o200k::kBlobMagic;
  h.version = morix::o200k::kBlobVersion;
  h.token_count = static_cast<uint32_t>(tokens.size());
  for (const auto& t : tokens) h.max_token_bytes = std::max<uint32_t>(h.max_token_bytes, static_cast<uint32_t>(t.size()));
  if (h.max_token_bytes > morix::o200k::kMaxTokenLen) Fail("token too long for a slot");
  // Load factor at most 4/5: probes for absent keys mostly stay within the
  // control bytes of one cache line, and the table stays small.
  h.slot_bits = 1;
  while ((size_t{1} << h.slot_bits) * 4 < 5 * tokens.size()) ++h.slot_bits;

  // Holds one entry more than there are tokens, so token r spans offsets[r] to offsets[r + 1].
  // Lengths 1, 1 and 2 give 0, 1, 2, 4.
  std::vector<uint32_t> offsets;
  std::string bytes;
  for (const auto& t : tokens) {
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    bytes += t;
  }
  offsets.push_back(static_cast<uint32_t>(bytes.size()));

  const uint64_t mask = (uint64_t{1} << h.slot_bits) - 1;
  std::vector<uint8_t> control(size_t{1} << h.slot_bits, 0);
  std::vector<morix::o200k::TokenSlot> slots(size_t{1} << h.slot_bits, morix::o200k::TokenSlot{0, 0});
  for (uint32_t r = 0; r < tokens.size(); ++r) {
    const auto* p = reinterpret_cast<const uint8_t*>(tokens[r].data());
    const size_t n = tokens[r].size();
    uint64_t hash = morix::o200k::HashTokenBytes(p, n);
    // Linear probing, where the mask also wraps the last slot to the first. A zero control byte
    // means an empty slot, so ControlTag has to return non-zero for a filled one. The load factor
    // leaves free slots, so the search ends.
    uint64_t i = hash & mask;
    while (control[i] != 0) i = (i + 1) & mask;
    control[i] = morix::o200k::ControlTag(hash);
    slots[i] = {r | static_cast<uint32_t>(n << morix::o200k::kSlotRankBits), offsets[r]};
  }

  std::vector<uint32_t> pairs(65536, morix::o200k::kNoRank);
  for (uint32_t r = 0; r < tokens.size(); ++r) {
    if (tokens[r].size() == 2) {
      // The index is the first byte times 256 plus the second: "ab" goes to 0x6162. The casts keep
      // bytes above 0x7F from becoming negative where char is signed.
      pairs[(static_cast<uint8_t>(tokens[r][0]) << 8) | static_cast<uint8_t>(tokens[r][1])] = r;
    }
  }

  // Ranks rise, so the first token met holding a pair is its lowest.
  std::vector<uint32_t> inner_pairs(65536, morix::o200k::kNoRank);
  for (uint32_t r = 0; r < tokens.size(); ++r) {
    const auto* t = reinterpret_cast<const uint8_t*>(tokens[r].data());
    for (size_t i = 0; i + 1 < tokens[r].size(); ++i) {
      // Unlike `pairs`, this looks inside longer tokens too: "abc" counts for both "ab" and "bc".
      // An entry left at kNoRank means that no token contains the pair.
      uint32_t& lowest = inner_pairs[(uint32_t{t[i]} << 8) | t[i + 1]];
      if (lowest == morix::o200k::kNoRank) lowest = r;
    }
  }

  std::vector<uint16_t> stage1(morix::o200k::kClassBlocks);
  std::vector<uint8_t> stage2;
  std::map<std::string, uint16_t> blocks;
  for (uint32_t b = 0; b < morix::o200k::kClassBlocks; ++b) {
    std::string block(classes.begin() + (b << 8), classes.begin() + ((b + 1) << 8));
    // Equal blocks of 256 code points share one copy. The count is taken before the insertion, so
    // a new block's number is its position in stage2, and the class of c is stage2[stage1[c >> 8]
    // * 256 + (c & 0xFF)].
    auto [it, fresh] = blocks.emplace(block, static_cast<uint16_t>(blocks.size()));
    if (fresh) stage2.insert(stage2.end(), block.begin(), block.end());
    stage1[b] = it->second;
  }
  h.class_block_count = static_cast<uint32_t>(blocks.size());

  std::vector<uint8_t> blob(sizeof(BlobHeader), 0);
  Align(blob);
  h.offsets_at = blob.size();
  Append(blob, offsets.data(), offsets.size());
  Align(blob);
  h.bytes_at = blob.size();
  Append(blob, bytes.data(), bytes.size());
  Align(blob);
  h.control_at = blob.size();
  Append(blob, control.data(), control.size());
  Align(blob);
  h.slots_at = blob.size();
  Append(blob, slots.data(), slots.size());
  Align(blob);
  h.pairs_at = blob.size();
  Append(blob, pairs.data(), pairs.size());
  Align(blob);
  h.inner_pairs_at = blob.size();
  Append(blob, inner_pairs.data(), inner_pairs.size());
  Align(blob);
  h.stage1_at = blob.size();
  Append(blob, stage1.data(), stage1.size());
  Align(blob);
  h.stage2_at = blob.size();
  Append(blob, stage2.data(), stage2.size());
  Align(blob);
  h.total_bytes = blob.size();
  std::memcpy(blob.data(), &h, sizeof(h));

  std::string tmp = std::string(argv[3]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    if (!out) Fail("cannot write " + tmp);
  }
  // The stream's scope has ended, so the file is closed before it is renamed. The temporary name
  // keeps a half-written blob from appearing at the output path.
  if (std::rename(tmp.c_str(), argv[3]) != 0) Fail(std::string("cannot rename to ") + argv[3]);
  std::printf("o200k_gen: %u tokens, %zu bytes\n", h.token_count, blob.size());
  return 0;
}
