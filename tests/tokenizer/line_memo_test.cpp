// The line memo against a plain model of the same first-in first-out
// memo: a queue of (line, count) pairs charged length + overhead each.
#include "tokenizer/line_memo.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace morix {
namespace {

class ModelMemo {
 public:
  explicit ModelMemo(uint64_t max_bytes) : max_bytes_(max_bytes) {}
  std::optional<uint64_t> Find(const std::string& line) const {
    auto it = counts_.find(line);
    if (it == counts_.end()) return std::nullopt;
    return it->second;
  }
  void Add(const std::string& line, uint64_t count) {
    const size_t need = line.size() + LineMemo::kEntryOverhead;
    if (need > max_bytes_ || count > UINT32_MAX) return;
    while (charged_ + need > max_bytes_ && !order_.empty()) {
      charged_ -= order_.front().size() + LineMemo::kEntryOverhead;
      counts_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(line);
    counts_[line] = count;
    charged_ += need;
  }
  void Clear() {
    order_.clear();
    counts_.clear();
    charged_ = 0;
  }
  size_t size() const { return order_.size(); }
  size_t charged() const { return charged_; }

 private:
  uint64_t max_bytes_;
  std::deque<std::string> order_;
  std::map<std::string, uint64_t> counts_;
  size_t charged_ = 0;
};

// Lines drawn from a small pool (so many repeat), of every length from
// empty to past a chunk, some sharing long prefixes; counts are looked up
// first, as LineCounter does, and added only when missing.
TEST(LineMemo, MatchesTheModel) {
  for (uint64_t bound : {uint64_t{0}, uint64_t{96}, uint64_t{500}, uint64_t{20000}, uint64_t{300000},
                         uint64_t{4} << 20}) {
    SCOPED_TRACE(bound);
    std::mt19937 rng(static_cast<uint32_t>(bound) + 1);
    std::vector<std::string> pool;
    for (int i = 0; i < 3000; ++i) {
      const size_t len = rng() % 20 == 0 ? rng() % 100000 : rng() % 40;
      std::string line = (rng() % 3 == 0 ? std::string(16, 'p') : std::string()) + std::to_string(i) + ":";
      while (line.size() < len) line.push_back(static_cast<char>('a' + rng() % 26));
      pool.push_back(line);
    }
    pool.push_back("");
    LineMemo memo(bound);
    ModelMemo model(bound);
    for (int step = 0; step < 40000; ++step) {
      if (step % 15000 == 14999) {
        memo.Clear();
        model.Clear();
      }
      const std::string& line = pool[rng() % pool.size()];
      const std::optional<uint64_t> want = model.Find(line);
      ASSERT_EQ(memo.Find(line), want) << step;
      if (!want) {
        const uint64_t count = rng() % 50 == 0 ? uint64_t{1} << 33 : rng();
        memo.Add(line, count);
        model.Add(line, count);
      }
      ASSERT_EQ(memo.size(), model.size());
      ASSERT_EQ(memo.charged_bytes(), model.charged());
      ASSERT_LE(memo.charged_bytes(), bound);
    }
    for (const std::string& line : pool) ASSERT_EQ(memo.Find(line), model.Find(line));
  }
}

}  // namespace
}  // namespace morix
