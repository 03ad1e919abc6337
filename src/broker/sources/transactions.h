// Source-replace transactions: the host opens one against a source's current
// revision, appends documents in batches and commits them as one
// compare-and-set replacement of the whole source. At most four are open in
// the broker; each has a lease and counts against the broker's retention
// budget. Nothing of the source changes before the commit.
//
//   auto txn = OpenSourceTransaction(core, "src/a", expected, provenance, 60000);
//   auto count = AppendTransactionDocuments(core, *txn, batch);   // documents so far
//   auto receipt = CommitSourceTransaction(core, *txn);
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "broker/sources/core.h"

namespace morix::broker {

inline constexpr size_t kMaxOpenTransactions = 4;
inline constexpr uint64_t kMaxTransactionLeaseMs = 300000;

// Sweeps first (that stands whatever follows). Then, the first failure
// winning: InvalidInput for a bad source name or a lease outside 1 to
// 300000 ms; Conflict when `expected` is not current; Quota with four open,
// for a new source beside max_sources entries; the error of
// ValidateProvenance; Quota for a request measured past the broker's budget
// or not fitting it; InvalidInput for an unrepresentable deadline;
// Unavailable when the random source fails or repeats an open id.
BrokerResult<SourceTransaction> OpenSourceTransaction(BrokerCore& core, std::string_view source,
                                                      const SourceRevision& expected,
                                                      const SourceProvenance& provenance, uint64_t lease_ms);

// The open transaction a handle names: Stale for another epoch, no open
// transaction under the id, or a lease that has ended.
BrokerResult<PendingReplace*> LookupSourceTransaction(BrokerCore& core, const SourceTransaction& transaction);
// The same, read only: for the journal entry prepared before a commit.
BrokerResult<const PendingReplace*> LookupSourceTransaction(const BrokerCore& core,
                                                            const SourceTransaction& transaction);

// Sweeps, then: Stale (lookup); InvalidInput for an empty batch; Quota past
// the graph's max_documents; AccessDenied for an id of another source; per
// document InvalidInput (document rules), LimitExceeded (text size, line
// numbers), InvalidInput (another source, an id already appended or repeated
// in the batch), LimitExceeded (total text); Quota for the batch's size or
// charge against the broker's budget. Returns the documents held after the
// append; a failure leaves the transaction as it was.
BrokerResult<uint64_t> AppendTransactionDocuments(BrokerCore& core, const SourceTransaction& transaction,
                                                  std::vector<Document> documents);

// Sweeps, then Stale (lookup); the transaction is removed before the
// replacement runs, so it is consumed whether or not that succeeds. The
// result is ReplaceSourceCas's.
BrokerResult<ReplaceReceipt> CommitSourceTransaction(BrokerCore& core, const SourceTransaction& transaction);

// Removes the transaction whatever its lease; false for another epoch or no
// transaction under the id. No sweep.
bool AbortSourceTransaction(BrokerCore& core, const SourceTransaction& transaction);

// 1024 plus the compact JSON of [source, expected, provenance], and 1024
// plus the compact JSON of the batch, both with `limit`; Quota past it.
BrokerResult<uint64_t> MeasureReplaceRequest(std::string_view source, const SourceRevision& expected,
                                             const SourceProvenance& provenance, uint64_t limit);
BrokerResult<uint64_t> MeasureDocumentBatch(const std::vector<Document>& documents, uint64_t limit);

}  // namespace morix::broker
