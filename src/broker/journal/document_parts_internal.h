// The JSON of a long list of documents written on a few threads, in runs of
// whole documents; the one writer then puts the runs in order into the
// checkpoint. An array's elements are joined by commas whatever wrote them,
// so the bytes are those of writing the list in one go. Runs no thread has
// taken yet are written by the caller when it asks for them, so this works
// with no thread at all.
//
//   DocumentParts parts(view.documents, 16, 4);
//   for (size_t i = 0; i < parts.size(); ++i) Use(parts.Part(i));
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace morix::journal {

class DocumentParts {
 public:
  using Documents = std::span<const std::reference_wrapper<const Document>>;

  DocumentParts(Documents documents, size_t parts, size_t threads);
  ~DocumentParts();
  DocumentParts(const DocumentParts&) = delete;
  DocumentParts& operator=(const DocumentParts&) = delete;

  size_t size() const { return runs_.size(); }
  // The elements of run `i` joined by commas, without the brackets (empty
  // for a run of no documents); waits until it is written.
  std::string_view Part(size_t i);

 private:
  struct Run {
    Documents documents;
    std::string json;
    std::atomic<bool> claimed{false};
    std::atomic<bool> ready{false};
  };
  static void* Work(void* self);
  void Write(Run& run);

  std::vector<std::unique_ptr<Run>> runs_;
  std::atomic<size_t> next_{0};
  std::vector<pthread_t> threads_;
};

}  // namespace morix::journal
