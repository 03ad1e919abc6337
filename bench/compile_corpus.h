// The compile benchmark's corpus, its links and its query words, shared by
// every benchmark that compiles the same requests over the same documents:
//
//   std::vector<morix::Document> docs = LoadCompileCorpus(8000);
//   ForEachCompileLink(docs, [&](const morix::Document& from, const morix::Document& to, morix::EdgeKind kind) {...});
//   std::mt19937_64 rng(42);
//   auto queries = CompileQueryWords(docs, 300, rng);
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/records.h"
#include "corpus.h"
#include "graph/terms.h"

// Chunks of the machine's ASCII text files (C++ and C headers, Python and
// Perl sources, package documentation), at most `want` documents, each file
// its own source.
inline std::vector<morix::Document> LoadCompileCorpus(size_t want) {
  namespace fs = std::filesystem;
  std::vector<morix::Document> docs;
  const char* roots[] = {"/usr/include/c++/12", "/usr/lib/python3.11", "/usr/share/doc", "/usr/include",
                         "/usr/lib/python3/dist-packages", "/usr/share/perl", "/usr/share/perl5"};
  for (const char* root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && docs.size() < want; it.increment(ec)) {
      if (ec || !it->is_regular_file(ec) || it->file_size(ec) > (1 << 20)) continue;
      std::string path = it->path().string();
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      if (text.find('\0') != std::string::npos) continue;
      // Keep valid UTF-8 only (the wire guarantees it).
      bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii) continue;
      morix::bench::ForEachPiece(text, [&](std::string_view piece, uint64_t line) {
        std::string id = path.substr(1) + ":L" + std::to_string(line);
        for (char& c : id) {
          if (c < 0x21 || c > 0x7E) c = '_';
        }
        if (id.size() > 128) id = "d" + std::to_string(docs.size());
        docs.push_back({id, path, std::string(piece), line});
        return docs.size() < want;
      });
    }
  }
  return docs;
}

// The corpus' links: each chunk is related to the next chunk of its file;
// every 37th chunk requires the next one.
template <typename Take>
void ForEachCompileLink(const std::vector<morix::Document>& docs, Take take) {
  for (size_t i = 0; i + 1 < docs.size(); ++i) {
    if (docs[i].source != docs[i + 1].source) continue;
    take(docs[i], docs[i + 1], morix::EdgeKind::kRelated);
    if (i % 37 == 0) take(docs[i], docs[i + 1], morix::EdgeKind::kRequires);
  }
}

// Query words: terms of random documents, 2 to 6 per query.
inline std::vector<std::vector<std::string>> CompileQueryWords(const std::vector<morix::Document>& docs,
                                                               size_t nqueries, std::mt19937_64& rng) {
  std::vector<std::vector<std::string>> queries;
  for (size_t q = 0; q < nqueries; ++q) {
    const auto& d = docs[rng() % docs.size()];
    auto terms = morix::TokenizeTerms(d.text);
    std::vector<std::string> words;
    for (auto& [t, n] : terms) {
      bool plain = t.size() >= 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      if (plain && !morix::IsStopWord(t)) words.push_back(t);
    }
    if (words.size() < 2) {
      --q;
      continue;
    }
    std::shuffle(words.begin(), words.end(), rng);
    words.resize(std::min<size_t>(words.size(), 2 + rng() % 5));
    queries.push_back(words);
  }
  return queries;
}
