/*
 * Checks that an undo saved before a write puts the broker core back exactly as it was. SetUp
 * gives the core two sources and two links, then RoundTrip runs save, write and undo in that order
 * and compares a snapshot from before with the core at the end. The tests pass in the save and
 * write steps for source replacements, link changes, a transaction commit and a proposal's
 * admission. The save has to run first, because the undo is built from the core as it stands at
 * that moment.
 */
#include "broker/sources/undo.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "broker/sources/core_fixture.h"
#include "broker/sources/replace.h"
#include "broker/sources/transactions.h"

namespace morix::broker {
namespace {

// Everything the core holds that a journaled write may touch, proposals
// included.
struct Whole {
  CoreImage image;
  std::vector<std::pair<std::string, ProposalOutcome>> proposals;
  bool operator==(const Whole&) const = default;
  static Whole Of(const BrokerCore& core) {
    Whole w{CoreImage::Of(core), {}};
    // Keeps the id and the outcome but not the proposal's documents, so a comparison of two
    // snapshots can't notice lost documents. The proposal test checks those by itself.
    for (const auto& [id, p] : core.proposals) w.proposals.emplace_back(id, p.outcome);
    return w;
  }
};

class UndoTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    Write("src/a", {Doc("a1", "src/a", "alpha one\n"), Doc("a2", "src/a", "alpha two\n")});
    Write("src/b", {Doc("b1", "src/b", "beta\n")});
    // The link joins documents of two sources, so the current revision of both is handed over. The
    // link below stays within src/a and needs one.
    ASSERT_TRUE(SetEdgeCas(core(), "a1", "b1", EdgeKind::kContradicts, true,
                           {{"src/a", Current("src/a")}, {"src/b", Current("src/b")}}));
    ASSERT_TRUE(SetEdgeCas(core(), "a2", "a1", EdgeKind::kRequires, true, {{"src/a", Current("src/a")}}));
  }

  // Runs `write` between a save and the undo, and shows the core as before.
  void RoundTrip(const char* name, const std::function<WriteUndo()>& save, const std::function<void()>& write) {
    const Whole before = Whole::Of(core());
    WriteUndo undo = save();
    write();
    // Without this check a write that did nothing would make the comparison after the undo pass
    // for free.
    EXPECT_NE(Whole::Of(core()), before) << name << ": the write changed nothing";
    // The undo is moved in and used up, so each round trip needs a fresh save.
    ASSERT_TRUE(UndoWrite(core(), std::move(undo))) << name;
    EXPECT_EQ(Whole::Of(core()), before) << name;
  }
};

TEST_F(UndoTest, Replacements) {
  SourceProvenance other = Prov("another authority");
  RoundTrip("new documents", [&] { return SaveSourceWrite(core(), "src/a"); },
            [&] { ASSERT_TRUE(ReplaceSourceCas(core(), "src/a", Current("src/a"), {Doc("a3", "src/a")}, Prov())); });
  // Nothing was written to src/c before, so the undo has to take the new source out again instead
  // of restoring old documents.
  RoundTrip("a new source", [&] { return SaveSourceWrite(core(), "src/c"); },
            [&] { ASSERT_TRUE(ReplaceSourceCas(core(), "src/c", Current("src/c"), {Doc("c1", "src/c")}, Prov())); });
  RoundTrip("only the provenance", [&] { return SaveSourceWrite(core(), "src/b"); },
            [&] {
              // Same id and text as in SetUp; the provenance is the one thing that differs, and
              // the snapshot must still see the change.
              ASSERT_TRUE(ReplaceSourceCas(core(), "src/b", Current("src/b"), {Doc("b1", "src/b", "beta\n")}, other));
            });
  // Removing a linked document keeps the link and its owner; the undo puts
  // the document back under it.
  RoundTrip("every document removed", [&] { return SaveSourceWrite(core(), "src/b"); },
            [&] { ASSERT_TRUE(ReplaceSourceCas(core(), "src/b", Current("src/b"), {}, Prov())); });
}

TEST_F(UndoTest, Links) {
  RoundTrip("a new link", [&] { return SaveEdgeWrite(core(), "a1", "a2", EdgeKind::kSupports, {{"src/a", Current("src/a")}}); },
            [&] {
              ASSERT_TRUE(SetEdgeCas(core(), "a1", "a2", EdgeKind::kSupports, true, {{"src/a", Current("src/a")}}));
            });
  RoundTrip("a contradicts link removed",
            [&] {
              // SetUp made this link from a1 to b1, and here the ends are swapped. RoundTrip
              // demands a visible change, so a contradicts link has to be found from either end.
              return SaveEdgeWrite(core(), "b1", "a1", EdgeKind::kContradicts,
                                   {{"src/a", Current("src/a")}, {"src/b", Current("src/b")}});
            },
            [&] {
              ASSERT_TRUE(SetEdgeCas(core(), "b1", "a1", EdgeKind::kContradicts, false,
                                     {{"src/a", Current("src/a")}, {"src/b", Current("src/b")}}));
            });
  // A link whose end is no longer a document: the graph would not make it
  // again, the undo puts it back all the same.
  ASSERT_TRUE(ReplaceSourceCas(core(), "src/b", Current("src/b"), {}, Prov()));
  // Makes sure the case below really has a link with a missing end.
  ASSERT_FALSE(core().graph.Contains("b1"));
  RoundTrip("a link to a removed document removed",
            [&] {
              return SaveEdgeWrite(core(), "a1", "b1", EdgeKind::kContradicts,
                                   {{"src/a", Current("src/a")}, {"src/b", Current("src/b")}});
            },
            [&] {
              ASSERT_TRUE(SetEdgeCas(core(), "a1", "b1", EdgeKind::kContradicts, false,
                                     {{"src/a", Current("src/a")}, {"src/b", Current("src/b")}}));
            });
}

TEST_F(UndoTest, ACommittedTransactionIsOpenAgain) {
  auto txn = OpenSourceTransaction(core(), "src/a", Current("src/a"), Prov(), 1000);
  ASSERT_TRUE(txn);
  ASSERT_TRUE(AppendTransactionDocuments(core(), *txn, {Doc("a9", "src/a"), Doc("a0", "src/a")}));
  RoundTrip("commit",
            [&] {
              WriteUndo u = SaveSourceWrite(core(), "src/a");
              // The commit changes the source and also uses up the transaction, so one undo has to
              // carry both.
              SaveTransaction(u, core(), txn->id);
              return u;
            },
            [&] { ASSERT_TRUE(CommitSourceTransaction(core(), *txn)); });
  // Open as it was: it commits now.
  auto receipt = CommitSourceTransaction(core(), *txn);
  ASSERT_TRUE(receipt);
  // a9 and a0 were appended before the round trip, so a count of 2 shows that the undo brought the
  // buffered documents back as well.
  EXPECT_EQ(receipt->inserted, 2u);
}

TEST_F(UndoTest, AProposalIsPendingAgain) {
  Proposal& p = PutProposal("p1", "grant", env_.now + std::chrono::seconds(5));
  p.source = "src/a";
  p.expected = Current("src/a");
  p.documents = {Doc("a5", "src/a")};
  RoundTrip("admission",
            [&] {
              WriteUndo u = SaveSourceWrite(core(), "src/a");
              SaveProposal(u, core(), "p1");
              return u;
            },
            [&] {
              Proposal& q = core().proposals.at("p1");
              // The documents are moved out of the proposal, as an admission would use them up.
              // The undo therefore can't rely on what the proposal still holds and needs the copy
              // saved earlier.
              auto r = ReplaceSourceCas(core(), "src/a", q.expected, std::move(q.documents), Prov());
              ASSERT_TRUE(r);
              // A moved-from vector has an unspecified value, so it is emptied explicitly.
              q.documents.clear();
              q.outcome = ProposalOutcome{ProposalStatusKind::kAdmitted, *r};
            });
  EXPECT_EQ(core().proposals.at("p1").documents, std::vector<Document>{Doc("a5", "src/a")});
}

TEST_F(UndoTest, AWriteThatTookTheRevisionToItsEndIsPutBack) {
  // One below the largest uint64_t: a write that advances the revision by one lands on the
  // maximum, and the undo must still be able to step back from there.
  core().graph.SetRevision(std::numeric_limits<uint64_t>::max() - 1);
  RoundTrip("last revision", [&] { return SaveSourceWrite(core(), "src/a"); },
            [&] { ASSERT_TRUE(ReplaceSourceCas(core(), "src/a", Current("src/a"), {Doc("a3", "src/a")}, Prov())); });
}

}  // namespace
}  // namespace morix::broker
