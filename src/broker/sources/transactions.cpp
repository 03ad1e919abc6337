/*
 * Stages the replacement of a whole source in the core's transaction map, away from the source
 * itself. Opening records the expected revision and the provenance, appends add checked documents
 * and their charge to that entry, and the commit takes the entry out and passes it to
 * ReplaceSourceCas. A handle carries the broker epoch and a random id, and appends and commits
 * resolve it through one lookup that also checks the lease. Opening and appending finish their
 * checks before they change the entry, so a refused call can be repeated with corrected input.
 */
#include "broker/sources/transactions.h"

#include <limits>
#include <unordered_set>

#include "broker/sources/grants.h"
#include "broker/sources/provenance.h"
#include "broker/sources/record_json.h"
#include "broker/sources/replace.h"
#include "broker/sources/retention.h"
#include "common/table_hash.h"
#include "graph/document.h"

namespace morix::broker {
namespace {

// CountLines finds each line feed with memchr; it counts a last run
// without one as a line too.
uint64_t LineFeeds(std::string_view text) {
  const uint64_t lines = CountLines(text);
  // "a\nb" counts as two lines but has one line feed, so one is taken off; "a\n" gives 1 as it is,
  // and an empty text gives 0.
  return !text.empty() && text.back() != '\n' ? lines - 1 : lines;
}

}  // namespace

// Covers only what opening stores. Documents are measured batch by batch as they are appended.
BrokerResult<uint64_t> MeasureReplaceRequest(std::string_view source, const SourceRevision& expected,
                                             const SourceProvenance& provenance, uint64_t limit) {
  return MeasureRetained(limit, [&](auto& w) {
    w.BeginArray().String(source);
    WriteRevisionJson(w, expected);
    WriteProvenanceJson(w, provenance);
    w.EndArray();
  });
}

// Counts the JSON without building it as a string. A false result from the count means the limit
// was passed, which becomes Quota.
BrokerResult<uint64_t> MeasureDocumentBatch(const std::vector<Document>& documents, uint64_t limit) {
  RetentionCounter counter(limit);
  if (!CountDocumentList(documents, counter)) return BrokerError::kQuota;
  return counter.count();
}

// The entry is stored last, after every check, the deadline and the id, so a failure leaves no
// half-opened transaction behind.
BrokerResult<SourceTransaction> OpenSourceTransaction(BrokerCore& core, std::string_view source,
                                                      const SourceRevision& expected,
                                                      const SourceProvenance& provenance, uint64_t lease_ms) {
  SweepExpiredGrants(core);
  MORIX_TRY(CheckLabelText(source));
  if (lease_ms < 1 || lease_ms > kMaxTransactionLeaseMs) return BrokerError::kInvalidInput;
  SourceRevision current = CurrentSourceRevision(core, source);
  // An early refusal only: the source can still move while the transaction is open, so the
  // expected revision is kept and given to the commit's compare-and-set.
  if (expected != current) return BrokerError::kConflict;
  if (core.source_transactions.size() >= kMaxOpenTransactions) return BrokerError::kQuota;
  // A source that already has an entry can be replaced even when the broker is at max_sources,
  // since no entry is added for it.
  bool known = core.sources.find(source) != core.sources.end();
  if (!known && core.sources.size() >= core.limits.max_sources) return BrokerError::kQuota;
  // The verdict only: the commit validates the provenance again.
  BrokerResult<ProvenanceCheck> check = ValidateProvenance(core, source, provenance);
  if (!check) return check.error();
  BrokerResult<uint64_t> size = MeasureReplaceRequest(source, expected, provenance, core.limits.max_retained_bytes);
  if (!size) return size.error();
  MORIX_TRY(CheckRetentionCapacity(core, *size));
  BrokerResult<MonoTime> deadline = runtime::DeadlineAfterMs(core.env(), lease_ms);
  if (!deadline) return deadline.error();
  BrokerResult<std::string> id = core.env().RandomHexToken();
  if (!id) return id.error();
  // On a repeated id emplace would keep the older transaction, and the new handle would lead to
  // it.
  if (core.source_transactions.find(*id) != core.source_transactions.end()) return BrokerError::kUnavailable;

  PendingReplace pending;
  pending.source = std::string(source);
  // Equal to the caller's expected revision after the check above, so the local copy can be moved
  // in.
  pending.expected = std::move(current);
  pending.provenance = provenance;
  pending.retained_bytes = *size;
  pending.deadline = *deadline;
  core.source_transactions.emplace(*id, std::move(pending));
  return SourceTransaction{core.epoch, std::move(*id)};
}

namespace {

// For the core as it is or as a read-only view of it.
template <class Core>
auto FindOpenTransaction(Core& core, const SourceTransaction& transaction)
    -> BrokerResult<decltype(&core.source_transactions.begin()->second)> {
  // The epoch is compared before the id is looked up, so a handle from another epoch cannot reach
  // an entry here.
  if (transaction.epoch != core.epoch) return BrokerError::kStale;
  auto it = core.source_transactions.find(transaction.id);
  if (it == core.source_transactions.end()) return BrokerError::kStale;
  if (!(core.env().Now() < it->second.deadline)) return BrokerError::kStale;
  return &it->second;
}

}  // namespace

// With a mutable core the template yields a mutable entry, which appends and commits write to or
// move from. The pointer must not be used after the entry is erased.
BrokerResult<PendingReplace*> LookupSourceTransaction(BrokerCore& core, const SourceTransaction& transaction) {
  return FindOpenTransaction(core, transaction);
}

// The const core makes the deduced pointer one to a const entry, so callers can read the pending
// documents but not change them.
BrokerResult<const PendingReplace*> LookupSourceTransaction(const BrokerCore& core,
                                                            const SourceTransaction& transaction) {
  return FindOpenTransaction(core, transaction);
}

// Checks the whole batch first and changes the transaction only in the last steps, so one bad
// document rejects all of its batch.
BrokerResult<uint64_t> AppendTransactionDocuments(BrokerCore& core, const SourceTransaction& transaction,
                                                  std::vector<Document> documents) {
  SweepExpiredGrants(core);
  BrokerResult<PendingReplace*> found = LookupSourceTransaction(core, transaction);
  if (!found) return found.error();
  PendingReplace& txn = **found;
  const GraphLimits& limits = core.graph.limits();
  if (documents.empty()) return BrokerError::kInvalidInput;
  // The first test keeps the subtraction from wrapping. With a maximum of 10, 7 documents held and
  // a batch of 4, 7 is greater than 6 and the batch is refused.
  if (documents.size() > limits.max_documents || txn.documents.size() > limits.max_documents - documents.size()) {
    return BrokerError::kQuota;
  }
  for (const Document& doc : documents) {
    // A failed lookup is no error here, as the id may be new. An id that this source already owns
    // is allowed too, because the commit replaces the source.
    BrokerResult<std::string_view> owner = FindDocumentSource(core, doc.id);
    if (owner && *owner != txn.source) return BrokerError::kAccessDenied;
  }
  // A working total that starts from the earlier batches; the transaction's own total is written
  // only once the batch is accepted.
  uint64_t text_bytes = txn.text_bytes;
  // Holds views into the batch's ids, so it must not be consulted once the documents are moved out
  // below.
  std::unordered_set<std::string_view, TextHash> batch_ids;
  batch_ids.reserve(documents.size());
  for (const Document& doc : documents) {
    MORIX_TRY(ValidateDocument(doc));
    if (doc.text.size() > limits.max_document_bytes) return BrokerError::kLimitExceeded;
    const uint64_t line_feeds = LineFeeds(doc.text);
    // The number of the last line must fit: a text with one line feed may start at the maximum
    // less one, but not at the maximum.
    if (doc.start_line > std::numeric_limits<uint64_t>::max() - line_feeds) return BrokerError::kLimitExceeded;
    if (doc.source != txn.source) return BrokerError::kInvalidInput;
    if (txn.document_ids.find(doc.id) != txn.document_ids.end()) return BrokerError::kInvalidInput;
    if (!batch_ids.insert(doc.id).second) return BrokerError::kInvalidInput;
    if (doc.text.size() > std::numeric_limits<uint64_t>::max() - text_bytes) return BrokerError::kLimitExceeded;
    text_bytes += doc.text.size();
    if (text_bytes > limits.max_total_bytes) return BrokerError::kLimitExceeded;
  }
  BrokerResult<uint64_t> size = MeasureDocumentBatch(documents, core.limits.max_retained_bytes);
  if (!size) return size.error();
  // Each stored document also costs a fixed 1024 beside its JSON.
  uint64_t per_document = kRetentionStart;
  // Dividing the room left avoids an overflow in the charge. Two documents measured at 3000 are
  // charged 3000 plus 2048, so 5048.
  if (documents.size() > (std::numeric_limits<uint64_t>::max() - *size) / per_document) return BrokerError::kQuota;
  uint64_t charge = *size + per_document * documents.size();
  MORIX_TRY(CheckRetentionCapacity(core, charge));

  for (Document& doc : documents) {
    // The id is recorded before the move, which may leave it empty.
    txn.document_ids.insert(doc.id);
    txn.documents.push_back(std::move(doc));
  }
  txn.text_bytes = text_bytes;
  txn.retained_bytes += charge;
  return static_cast<uint64_t>(txn.documents.size());
}

BrokerResult<ReplaceReceipt> CommitSourceTransaction(BrokerCore& core, const SourceTransaction& transaction) {
  SweepExpiredGrants(core);
  BrokerResult<PendingReplace*> found = LookupSourceTransaction(core, transaction);
  if (!found) return found.error();
  // The content must be moved out before the erase, because the pointer found leads into the entry
  // being removed. After a failed replacement the caller has to open a new transaction and append
  // again.
  PendingReplace txn = std::move(**found);
  core.source_transactions.erase(transaction.id);
  return ReplaceSourceCas(core, txn.source, txn.expected, std::move(txn.documents), std::move(txn.provenance));
}

// Erases by id without the lookup, so an ended lease does not stop it. A second abort of the same
// handle finds nothing and returns false.
bool AbortSourceTransaction(BrokerCore& core, const SourceTransaction& transaction) {
  if (transaction.epoch != core.epoch) return false;
  return core.source_transactions.erase(transaction.id) > 0;
}

}  // namespace morix::broker
