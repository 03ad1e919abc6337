// The benchmarks' corpus: text files of this machine (the project's own
// sources and tests, licence texts, C++ headers, documentation, Python
// modules), each cut into 40-line documents under its path as the source.
// Needs MORIX_SOURCE_DIR.
//
//   Corpus c = LoadCorpus(200ull << 20, 100000);
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/rules.h"
#include "corpus.h"

namespace morix::bench {

struct SourceDocs {
  std::string source;
  std::vector<morix::Document> docs;
};

struct Corpus {
  std::vector<SourceDocs> sources;
  uint64_t bytes = 0;
  uint64_t docs = 0;
};

inline bool Wanted(const std::filesystem::path& p) {
  static const char* kSkip[] = {".gz", ".png", ".jpg", ".gif", ".svg", ".pdf", ".ico", ".woff", ".ttf", ".pyc",
                                ".so", ".a", ".o", ".bin", ".zip", ".xz", ".bz2"};
  std::string ext = p.extension().string();
  for (const char* s : kSkip) {
    if (ext == s) return false;
  }
  return true;
}

inline std::vector<std::filesystem::path> CollectFiles() {
  std::vector<std::filesystem::path> roots = {MORIX_SOURCE_DIR "/src", MORIX_SOURCE_DIR "/tests",
                                              "/usr/share/common-licenses", "/usr/include/c++/12", "/usr/share/doc"};
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib")) {
    if (e.path().filename().string().rfind("python3", 0) == 0) roots.push_back(e.path());
  }
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& root : roots) {
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) continue;
    for (auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::filesystem::path& p = it->path();
      if (p.string().find("/python3") != std::string::npos && p.extension() != ".py") continue;
      if (Wanted(p)) files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// 40 raw lines per document; blank pieces are left out.
inline Corpus LoadCorpus(uint64_t max_bytes, uint64_t max_docs) {
  Corpus c;
  uint64_t next_id = 0;
  for (const std::filesystem::path& path : CollectFiles()) {
    if (c.bytes >= max_bytes || c.docs >= max_docs) break;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.empty() || text.size() > (4u << 20) || text.find('\0') != std::string::npos ||
        !morix::IsValidUtf8(text)) {
      continue;
    }
    SourceDocs sd;
    sd.source = path.string();
    if (!morix::IsLabelText(sd.source)) continue;
    morix::bench::ForEachPiece(text, [&](std::string_view piece, uint64_t line) {
      morix::Document d;
      d.id = "d";
      d.id += std::to_string(next_id++);
      d.source = sd.source;
      d.text = std::string(piece);
      d.start_line = line;
      c.bytes += d.text.size();
      ++c.docs;
      sd.docs.push_back(std::move(d));
      return c.docs < max_docs;
    });
    if (!sd.docs.empty()) c.sources.push_back(std::move(sd));
  }
  return c;
}

}  // namespace morix::bench
