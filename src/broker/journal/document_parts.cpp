/*
 * Splits a document list into runs of whole documents and writes each run's JSON once, on
 * whichever thread claims it first. Worker threads draw run indices from a shared counter, while
 * the caller asks for runs by index and writes an unclaimed one itself. `claimed` settles who
 * writes a run, and `ready` hands the finished text to the caller.
 */
#include "broker/journal/document_parts_internal.h"

#include "broker/sources/record_json.h"
#include "broker/sources/sink_writer.h"

namespace morix::journal {
namespace {

struct AppendSink {
  std::string& out;
  bool Write(std::string_view bytes) {
    out.append(bytes);
    return true;
  }
};

}  // namespace

DocumentParts::DocumentParts(Documents documents, size_t parts, size_t threads) {
  if (parts == 0) parts = 1;
  // Rounded up, so 5 documents in 4 parts make runs of 2, 2 and 1: fewer runs than asked for.
  const size_t per = (documents.size() + parts - 1) / parts;
  // The `runs_.empty()` test gives an empty list one run, whose text is "[]" and whose part is
  // empty.
  for (size_t at = 0; at < documents.size() || runs_.empty(); at += per) {
    auto run = std::make_unique<Run>();
    run->documents = documents.subspan(at, std::min(per, documents.size() - at));
    runs_.push_back(std::move(run));
    if (per == 0) break;
  }
  for (size_t t = 0; t < threads && t < runs_.size(); ++t) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &DocumentParts::Work, this) == 0) threads_.push_back(thread);
  }
}

DocumentParts::~DocumentParts() {
  // Runs nobody has taken are given up, so the threads end soon.
  next_.store(runs_.size());
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

void* DocumentParts::Work(void* self) {
  auto* parts = static_cast<DocumentParts*>(self);
  for (;;) {
    size_t i = parts->next_.fetch_add(1);
    if (i >= parts->runs_.size()) return nullptr;
    Run& run = *parts->runs_[i];
    if (!run.claimed.exchange(true)) parts->Write(run);
  }
}

void DocumentParts::Write(Run& run) {
  AppendSink sink{run.json};
  broker::SinkJsonWriter<AppendSink> w(sink);
  broker::WriteDocumentListJson(w, run.documents);
  // Pairs with the acquire wait in Part: a caller that sees `ready` also sees all of `json`.
  run.ready.store(true, std::memory_order_release);
  run.ready.notify_all();
}

std::string_view DocumentParts::Part(size_t i) {
  Run& run = *runs_[i];
  if (!run.claimed.exchange(true)) {
    Write(run);
  } else {
    run.ready.wait(false, std::memory_order_acquire);
  }
  // Without the brackets: the caller's writer opens and closes the array.
  return std::string_view(run.json).substr(1, run.json.size() - 2);
}

}  // namespace morix::journal
