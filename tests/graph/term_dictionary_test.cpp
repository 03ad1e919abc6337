// Posting lists and the term dictionary, each against a plain reference.
#include "graph/term_dictionary_internal.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace morix {
namespace {

std::vector<uint32_t> Packed(const PostingList& list) {
  std::vector<uint32_t> out;
  for (Posting p : list.view()) out.push_back(p.packed);
  return out;
}

// Random appends, swap-removals (as the graph removes a posting) and
// overwrites, with phases that grow a list to thousands and shrink it back
// to nothing, so every block size, both shrink paths and the return to
// inline storage are crossed many times.
TEST(PostingListTest, MatchesAVectorThroughGrowthAndShrinking) {
  std::mt19937 rng(7);
  for (int list_round = 0; list_round < 6; ++list_round) {
    PostingList list;
    std::vector<uint32_t> model;
    for (int phase = 0; phase < 8; ++phase) {
      const size_t target = phase % 2 == 0 ? 1 + rng() % (list_round < 3 ? 40 : 3000) : rng() % 3;
      for (int step = 0; step < 20000 && model.size() != target; ++step) {
        const bool grow = model.size() < target ? rng() % 8 != 0 : rng() % 8 == 0;
        if (grow) {
          const Posting p = Posting::Make(rng() % 100000, static_cast<uint8_t>(1 + rng() % 3));
          list.PushBack(p);
          model.push_back(p.packed);
        } else if (!model.empty()) {
          const size_t at = rng() % model.size();
          list[at] = list[model.size() - 1];
          list.PopBack();
          model[at] = model.back();
          model.pop_back();
        }
        ASSERT_EQ(list.size(), model.size());
        ASSERT_GE(list.capacity(), list.size());
      }
      ASSERT_EQ(Packed(list), model) << "round " << list_round << " phase " << phase;
      // Shrinking gives room back: a list of a few postings does not keep
      // the block of thousands it once had.
      if (model.size() <= 2) {
        EXPECT_LE(list.capacity(), 16u);
      }
    }
    // Moves take the postings over and leave the source empty.
    PostingList moved(std::move(list));
    EXPECT_EQ(Packed(moved), model);
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    PostingList assigned;
    assigned.PushBack(Posting::Make(1, 1));
    assigned = std::move(moved);
    EXPECT_EQ(Packed(assigned), model);
  }
}

TEST(PostingListTest, CapacitiesFillMallocChunks) {
  // capacity + 3 postings of 4 bytes, with the 4-byte header and malloc's
  // 8-byte chunk head, fill a 16-byte multiple exactly.
  uint32_t c = PostingList::CapacityAbove(2);
  EXPECT_EQ(c, 5u);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(PostingList::IsCapacity(c)) << c;
    EXPECT_EQ((4 * (size_t{c} + 1) + 8) % 16, 0u) << c;
    const uint32_t next = PostingList::CapacityAbove(c);
    for (uint32_t between = c + 1; between < next && between < 100000; ++between) {
      ASSERT_FALSE(PostingList::IsCapacity(between)) << between;
    }
    // Steps stay between 4/3 and 2 (in chunk bytes) so long lists keep
    // little slack and short ones few reallocations.
    EXPECT_LE(next + 3, 2 * (c + 3));
    EXPECT_GE(3 * (next + 3), 4 * (c + 3));
    c = next;
  }
}

// Terms added, referenced and released at random; ids are reused, table
// entries deleted mid-chain, and a term is found exactly while referenced.
TEST(TermDictionaryTest, FindsExactlyTheLiveTermsUnderChurn) {
  TermDictionary dict;
  std::mt19937 rng(11);
  std::map<std::string, std::pair<TermId, uint32_t>> model;  // text -> (id, refs)
  auto text_of = [&](uint32_t n) {
    // Short inline texts and long heap ones, sharing prefixes.
    std::string t = n % 5 == 0 ? "a-long-shared-prefix-of-a-term-" : "t";
    t += std::to_string(n);
    return t;
  };
  for (int step = 0; step < 60000; ++step) {
    const std::string t = text_of(rng() % 3000);
    auto it = model.find(t);
    if (it == model.end() || rng() % 2 == 0) {
      const TermId id = dict.FindOrAdd(t);
      if (it != model.end()) {
        ASSERT_EQ(id, it->second.first) << t;
      } else {
        it = model.emplace(t, std::make_pair(id, 0u)).first;
      }
      dict.AddRef(id);
      ++it->second.second;
    } else {
      dict.Release(it->second.first);
      if (--it->second.second == 0) model.erase(it);
    }
    if (step % 5000 == 0 || step == 59999) {
      ASSERT_EQ(dict.size(), model.size());
      for (uint32_t n = 0; n < 3000; ++n) {
        const std::string q = text_of(n);
        auto m = model.find(q);
        const TermId id = dict.Find(q);
        if (m == model.end()) {
          ASSERT_EQ(id, kNoTerm) << q;
        } else {
          ASSERT_EQ(id, m->second.first) << q;
          ASSERT_EQ(dict.Text(id), q);
        }
      }
    }
  }
}

}  // namespace
}  // namespace morix
