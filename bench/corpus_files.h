// The benchmarks' corpora: text files of this machine, each cut into
// 40-line documents under its path as the source.
//  - LoadCorpus: the project's own sources and tests, licence texts, C++
//    headers, documentation, Python modules (needs MORIX_SOURCE_DIR);
//  - LoadHostCorpus: vim's help prose, C and C++ headers, Python sources
//    and the CJK texts the machine ships, one file of each kind in turn,
//    so that every prefix mixes them.
//
//   Corpus c = LoadCorpus(200ull << 20, 100000);
//   Corpus h = LoadHostCorpus(10'700'000);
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

// Regular files under `root` (not symlinks) that `keep` accepts, sorted.
template <class Keep>
std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& root, Keep keep) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return files;
  for (auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (keep(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The file's text when it is a usable document source: valid UTF-8, no NUL,
// at most 4 MiB, a path that is a label text. Empty otherwise.
inline std::string ReadCorpusFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.empty() || text.size() > (4u << 20) || text.find('\0') != std::string::npos ||
      !morix::IsValidUtf8(text) || !morix::IsLabelText(path.string())) {
    return std::string();
  }
  return text;
}

inline std::vector<std::filesystem::path> CollectFiles() {
  std::vector<std::filesystem::path> roots = {MORIX_SOURCE_DIR "/src", MORIX_SOURCE_DIR "/tests",
                                              "/usr/share/common-licenses", "/usr/include/c++/12", "/usr/share/doc"};
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib")) {
    if (e.path().filename().string().rfind("python3", 0) == 0) roots.push_back(e.path());
  }
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& root : roots) {
    for (auto& p : FilesUnder(root, [](const std::filesystem::path& p) {
           return (p.string().find("/python3") == std::string::npos || p.extension() == ".py") && Wanted(p);
         })) {
      files.push_back(std::move(p));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Cuts the file at `path` into documents d<next_id>, d<next_id + 1>, ...
// of the source named by the path, leaving out pieces above `max_piece`
// bytes, until `more()` turns false; a file that is no usable source adds
// nothing.
template <class More>
void AddFile(Corpus& c, uint64_t& next_id, const std::filesystem::path& path, uint64_t max_piece, More more) {
  std::string text = ReadCorpusFile(path);
  if (text.empty()) return;
  SourceDocs sd;
  sd.source = path.string();
  ForEachPiece(text, [&](std::string_view piece, uint64_t line) {
    if (piece.size() > max_piece) return true;
    morix::Document d;
    d.id = "d" + std::to_string(next_id++);
    d.source = sd.source;
    d.text = std::string(piece);
    d.start_line = line;
    c.bytes += d.text.size();
    ++c.docs;
    sd.docs.push_back(std::move(d));
    return more();
  });
  if (!sd.docs.empty()) c.sources.push_back(std::move(sd));
}

// 40 raw lines per document; blank pieces are left out.
inline Corpus LoadCorpus(uint64_t max_bytes, uint64_t max_docs) {
  Corpus c;
  uint64_t next_id = 0;
  for (const std::filesystem::path& path : CollectFiles()) {
    if (c.bytes >= max_bytes || c.docs >= max_docs) break;
    AddFile(c, next_id, path, UINT64_MAX, [&] { return c.docs < max_docs; });
  }
  return c;
}

// The host benchmarks' corpus, up to `max_bytes` of document text: files of
// four kinds taken one of each kind in turn (a kind that runs out drops
// out), each cut into 40-line documents. Pieces above the default
// max_document_bytes (256 KiB) are left out, so every document loads under
// the default limits.
inline Corpus LoadHostCorpus(uint64_t max_bytes) {
  auto ext = [](const char* e) { return [e](const std::filesystem::path& p) { return p.extension() == e; }; };
  auto any = [](const std::filesystem::path&) { return true; };
  std::vector<std::vector<std::filesystem::path>> kinds(4);
  kinds[0] = FilesUnder("/usr/share/vim/vim90/doc", ext(".txt"));
  kinds[1] = FilesUnder("/usr/include/c++/12", any);
  for (auto& p : FilesUnder("/usr/include", ext(".h"))) {
    if (p.string().rfind("/usr/include/c++/", 0) != 0) kinds[1].push_back(p);
  }
  kinds[2] = FilesUnder("/usr/lib/python3.11", ext(".py"));
  for (auto& p : FilesUnder("/usr/lib/python3/dist-packages", ext(".py"))) kinds[2].push_back(p);
  for (const char* p : {"/usr/share/vim/vim90/tutor/tutor.ja.utf-8", "/usr/share/vim/vim90/tutor/tutor.ko.utf-8",
                        "/usr/share/vim/vim90/tutor/tutor.zh.utf-8", "/usr/share/vim/vim90/tutor/tutor.zh_cn.utf-8",
                        "/usr/share/vim/vim90/tutor/tutor.zh_tw.utf-8", "/usr/share/gnupg/help.ja.txt",
                        "/usr/share/gnupg/help.zh_CN.txt", "/usr/share/gnupg/help.zh_TW.txt",
                        "/usr/share/vim/vim90/keymap/korean-dubeolsik_utf-8.vim"}) {
    if (std::filesystem::exists(p)) kinds[3].emplace_back(p);
  }
  Corpus c;
  uint64_t next_id = 0;
  std::vector<size_t> at(kinds.size(), 0);
  for (bool more = true; more && c.bytes < max_bytes;) {
    more = false;
    for (size_t k = 0; k < kinds.size() && c.bytes < max_bytes; ++k) {
      if (at[k] >= kinds[k].size()) continue;
      more = true;
      const std::filesystem::path& path = kinds[k][at[k]++];
      AddFile(c, next_id, path, 262144, [&] { return c.bytes < max_bytes; });
    }
  }
  return c;
}

}  // namespace morix::bench
