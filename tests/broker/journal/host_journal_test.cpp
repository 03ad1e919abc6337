// The four journaled host commands as the owner loop runs them: the entry
// prepared before, appended after, and a write refused for size put back so
// that neither the core nor the store shows it.
#include "broker/journal/host_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "broker/journal/journal.h"
#include "broker/journal/temp_dir.h"
#include "broker/sources/core_fixture.h"
#include "broker/sources/proposals.h"
#include "broker/sources/replace.h"
#include "broker/sources/transactions.h"
#include "common/digest.h"

namespace morix::journal {
namespace {

using broker::BrokerCore;
using broker::CoreImage;
using broker::Doc;
using broker::Prov;
using broker::SourceRevision;
using Outcome = HostJournal::Outcome;

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kNothing: return "nothing";
    case Outcome::kJournaled: return "journaled";
    case Outcome::kRefusedForSize: return "refused for size";
    case Outcome::kStop: return "stop";
  }
  return "?";
}

// Everything a refused write must leave as it was, proposals included.
struct Whole {
  CoreImage image;
  std::vector<std::pair<std::string, broker::ProposalOutcome>> proposals;
  std::vector<std::pair<std::string, std::vector<Document>>> proposal_documents;
  bool operator==(const Whole&) const = default;
  static Whole Of(const BrokerCore& core) {
    Whole w{CoreImage::Of(core), {}, {}};
    for (const auto& [id, p] : core.proposals) {
      w.proposals.emplace_back(id, p.outcome);
      w.proposal_documents.emplace_back(id, p.documents);
    }
    return w;
  }
};

// Public, so that table rows can set the scene through it.
class HostJournalTest : public ::testing::Test {
 public:
  void SetUp() override { options_.directory = tmp_ / "store"; }

  // A broker start on the store, the core kept by the journal's side.
  void Start() {
    journal_.reset();
    core_.reset();
    auto core = broker::NewBrokerCore(env_, "docs", GraphLimits{}, runtime::BrokerLimits{});
    ASSERT_TRUE(core);
    options_.create_directory = true;
    auto opened = OpenJournalStore(options_, std::move(*core));
    ASSERT_TRUE(opened) << static_cast<int>(opened.error());
    core_.emplace(std::move(opened->core));
    journal_.emplace(std::move(opened->store));
  }
  BrokerCore& core() { return *core_; }
  SourceRevision Current(const std::string& s) { return broker::CurrentSourceRevision(core(), s); }

  // Runs a replace_source as the owner loop does.
  Outcome Replace(const std::string& source, std::vector<Document> docs) {
    SourceRevision expected = Current(source);
    EXPECT_TRUE(journal_->PrepareReplaceSource(core(), source, expected));
    auto r = broker::ReplaceSourceCas(core(), source, expected, std::move(docs), Prov());
    return journal_->Finish(core(), r.ok());
  }

  TempDir tmp_;
  BrokerStorageOptions options_;
  runtime::ManualEnv env_;
  std::optional<BrokerCore> core_;
  std::optional<HostJournal> journal_;
  // Scene of the size refusals.
  broker::SourceTransaction txn_;
  std::string proposal_;
  Whole before_;
};

// What a restart restores of a core: all but the epoch, the deadlines and
// the memory-only records.
CoreImage Durable(const BrokerCore& core) {
  CoreImage image = CoreImage::Of(core);
  image.epoch.clear();
  image.transactions.clear();
  for (auto& [name, entry] : image.sources) {
    entry.fresh_until.reset();
    for (auto& d : entry.provenance.derived_from) d.revision.epoch.clear();
  }
  return image;
}

TEST_F(HostJournalTest, AWriteIsJournaledWithItsExpectedAndResultingRevisions) {
  Start();
  const SourceRevision before = Current("src/a");
  EXPECT_STREQ(Name(Replace("src/a", {Doc("a1", "src/a")})), "journaled");
  EXPECT_EQ(journal_->store().head_sequence(), 2);
  // A write that changes nothing is journaled all the same, versions equal.
  EXPECT_STREQ(Name(Replace("src/a", {Doc("a1", "src/a")})), "journaled");
  EXPECT_EQ(journal_->store().head_sequence(), 3);
  // A failed command journals nothing.
  SourceRevision stale = before;
  ASSERT_TRUE(journal_->PrepareReplaceSource(core(), "src/a", stale));
  EXPECT_FALSE(broker::ReplaceSourceCas(core(), "src/a", stale, {Doc("a1", "src/a")}, Prov()));
  EXPECT_STREQ(Name(journal_->Finish(core(), false)), "nothing");
  EXPECT_EQ(journal_->store().head_sequence(), 3);
  // Nothing prepared: nothing to finish.
  EXPECT_STREQ(Name(journal_->Finish(core(), true)), "nothing");
  const std::string epoch = core().epoch;

  journal_.reset();  // closes the store
  auto stored = [&](int64_t seq) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((options_.directory + "/broker.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT event FROM broker_journal WHERE sequence=?1", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, seq);
    std::string event;
    if (sqlite3_step(s) == SQLITE_ROW) {
      event.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return event;
  };
  SourceRevision one{epoch, 1};
  EXPECT_EQ(stored(2), *EncodeEvent(Event{EventOperation::kReplaceSource, epoch, {{"src/a", before}},
                                          {{"src/a", one}}}));
  EXPECT_EQ(stored(3), *EncodeEvent(Event{EventOperation::kReplaceSource, epoch, {{"src/a", one}}, {{"src/a", one}}}));
}

TEST_F(HostJournalTest, PreparationsThatFailAreTheAnswer) {
  Start();
  EXPECT_EQ(journal_->PrepareCommitSourceReplace(core(), {core().epoch, std::string(64, '1')}).error(),
            BrokerError::kStale);
  EXPECT_EQ(journal_->PrepareAdmitProposal(core(), "no-such-proposal").error(), BrokerError::kAccessDenied);
  EXPECT_STREQ(Name(journal_->Finish(core(), true)), "nothing");
  EXPECT_EQ(journal_->store().head_sequence(), 1);
}

// For each of the four commands: with a checkpoint limit its write cannot
// fit, the write is refused for size, the core is as before, nothing was
// appended, and the broker goes on (a small write after it is journaled).
TEST_F(HostJournalTest, AWriteRefusedForSizeLeavesNoTrace) {
  options_.max_checkpoint_bytes = 24 * 1024;
  options_.max_database_bytes = 2 * options_.max_checkpoint_bytes + 65536;
  const std::string big(24000, 'x');
  struct Case {
    const char* name;
    std::function<void(HostJournalTest&)> setup;
    std::function<Outcome(HostJournalTest&)> run;
  } cases[] = {
      {"replace_source", [](HostJournalTest&) {},
       [&](HostJournalTest& t) { return t.Replace("src/a", {Doc("a1", "src/a", big)}); }},
      {"commit_source_replace",
       [](HostJournalTest& t) {
         auto txn = broker::OpenSourceTransaction(t.core(), "src/a", t.Current("src/a"), Prov(), 60000);
         ASSERT_TRUE(txn);
         t.txn_ = *txn;
       },
       [&](HostJournalTest& t) {
         EXPECT_TRUE(broker::AppendTransactionDocuments(t.core(), t.txn_, {Doc("a7", "src/a", big)}));
         t.before_ = Whole::Of(t.core());
         EXPECT_TRUE(t.journal_->PrepareCommitSourceReplace(t.core(), t.txn_));
         auto r = broker::CommitSourceTransaction(t.core(), t.txn_);
         EXPECT_TRUE(r);
         return t.journal_->Finish(t.core(), r.ok());
       }},
      {"set_edge",
       [](HostJournalTest& t) {
         // Links until one more would not fit.
         std::string text(500, 'y');
         std::vector<Document> docs;
         for (int i = 0; i < 40; ++i) docs.push_back(Doc("e" + std::to_string(100 + i), "src/e", text));
         ASSERT_STREQ(Name(t.Replace("src/e", docs)), "journaled");
       },
       [](HostJournalTest& t) {
         for (int i = 1; i < 40; ++i) {
           broker::RevisionMap expected{{"src/e", t.Current("src/e")}};
           t.before_ = Whole::Of(t.core());
           EXPECT_TRUE(t.journal_->PrepareSetEdge(t.core(), "e100", "e" + std::to_string(100 + i),
                                                  EdgeKind::kRelated, expected));
           auto r = broker::SetEdgeCas(t.core(), "e100", "e" + std::to_string(100 + i), EdgeKind::kRelated, true,
                                       expected);
           EXPECT_TRUE(r);
           Outcome o = t.journal_->Finish(t.core(), r.ok());
           if (o != Outcome::kJournaled) return o;
         }
         return Outcome::kJournaled;
       }},
      {"admit_proposal",
       [&](HostJournalTest& t) {
         runtime::AgentGrantSpec spec;
         spec.view = ContextViewSpec{"agent", {"src/a"}, {"src/a"}, "p1"};
         spec.lease_ms = 60000;
         auto credential = broker::IssueAgentGrant(t.core(), spec);
         ASSERT_TRUE(credential);
         auto p = broker::CreateProposal(t.core(), *credential, "k1", "src/a", t.Current("src/a"),
                                         {Doc("a9", "src/a", big)});
         ASSERT_TRUE(p) << static_cast<int>(p.error());
         t.proposal_ = p->proposal_id;
       },
       [](HostJournalTest& t) {
         EXPECT_TRUE(t.journal_->PrepareAdmitProposal(t.core(), t.proposal_));
         broker::SourceProvenance reviewed = Prov();
         reviewed.origin = broker::ProvenanceOrigin::kReviewedProposal;
         auto r = broker::AdmitPendingProposal(t.core(), t.proposal_, reviewed);
         EXPECT_TRUE(r);
         return t.journal_->Finish(t.core(), r.ok());
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(options_.directory);
    Start();
    c.setup(*this);
    before_ = Whole::Of(core());
    EXPECT_STREQ(Name(c.run(*this)), "refused for size") << c.name;
    EXPECT_EQ(Whole::Of(core()), before_) << c.name;
    const CoreImage durable = Durable(core());
    const int64_t head = journal_->store().head_sequence();
    // The next start finds the store as it was before the refused write.
    Start();
    EXPECT_EQ(Durable(core()), durable) << c.name;
    EXPECT_EQ(journal_->store().head_sequence(), head + 1) << c.name;  // its resume entry
    // And the broker goes on: a write that fits (here one that empties a
    // source, or makes an empty one) is journaled.
    EXPECT_STREQ(Name(Replace("src/e", {})), "journaled") << c.name;
  }
}

TEST_F(HostJournalTest, AnyOtherAppendFailureStopsTheBroker) {
  Start();
  const std::string wal = options_.directory + "/broker.sqlite3-wal";
  ::close(::open(wal.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_STREQ(Name(Replace("src/a", {Doc("a1", "src/a")})), "stop");
  // The change stays in memory: the broker stops, and the next start
  // recovers what was committed before it.
  EXPECT_EQ(Current("src/a").version, 1u);
  ::unlink(wal.c_str());
  Start();
  EXPECT_EQ(Current("src/a").version, 0u);
  EXPECT_EQ(journal_->store().head_sequence(), 2);
}

}  // namespace
}  // namespace morix::journal
