// The table-driven writers: the canonical form (declaration order, null for
// an absent value, every codec) and the value form (sorted keys), on a small
// record of their own and on shared records whose forms are spelled out.
#include "common/fields.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"

namespace morix {
namespace {

// Runs a small record through the two table-driven writers and compares the complete JSON text.
// Each struct has a constexpr table that ties its members to keys and codecs; RecordJson and
// RecordValue take that table as a template argument and the record as the call's argument. Full
// fills each member with a telling value, while a default Sample shows the empty forms. The shared
// records and enum names are then pinned literally, so a changed key, order or default shows up as
// a changed string.
enum class Shade : uint8_t { kLight = 0, kDark = 1 };
// Names are found by position, so they must stand in value order without gaps: kDark is 1 and
// takes the second entry.
inline constexpr EnumNames<Shade, 2> kShadeNames{{"light", "dark"}};

struct Inner {
  std::string name;
  uint16_t weight = 0;
};
// It is a template argument inside kSampleFields, so it has to be a constant declared before that
// table.
inline constexpr auto kInnerFields = Fields<Inner>(Field<&Inner::name>("name"), Field<&Inner::weight>("weight"));

// Declared out of key order on purpose: the canonical form keeps this
// order, the value form sorts.
struct Sample {
  std::string zeta;
  uint64_t alpha = 0;
  bool flag = false;
  std::optional<uint32_t> maybe;
  std::vector<std::string> tags;  // a set
  std::vector<std::string> words;  // a list
  Shade shade = Shade::kLight;
  std::vector<Inner> inner;
  // The map orders its own keys, so even the canonical form writes "a" before "b", whatever the
  // order of insertion.
  std::map<std::string, std::vector<uint64_t>> counts;
  std::optional<Inner> extra;
};
// The second template argument picks the codec where one is named, which is how tags and words,
// both vectors of strings, are told apart. The optional marks do not drop a key when these writers
// run: an empty maybe or extra is written as null.
inline constexpr auto kSampleFields = Fields<Sample>(
    Field<&Sample::zeta>("zeta"), Field<&Sample::alpha>("alpha"), Field<&Sample::flag>("flag"),
    Field<&Sample::maybe>("maybe", Mark::kOptional), Field<&Sample::tags, AsTextSet>("tags"),
    Field<&Sample::words, AsTextList>("words"), Field<&Sample::shade, AsEnum<kShadeNames>>("shade"),
    Field<&Sample::inner, AsList<AsRecord<kInnerFields>>>("inner"),
    Field<&Sample::counts, AsMap<AsList<AsU64>>>("counts"),
    Field<&Sample::extra, AsOptional<AsRecord<kInnerFields>>>("extra", Mark::kOptionalDefaulted));

Sample Full() {
  Sample s;
  s.zeta = "a\"b\\c\n\x01/\x7f\xc3\xa9";
  // The largest 64-bit value would lose digits if a writer passed it through a double.
  s.alpha = 18446744073709551615u;
  s.flag = true;
  s.maybe = 4294967295u;
  s.tags = {"a", "b"};
  // The repeated "z" and the empty string must both survive, as a list keeps duplicates and order.
  s.words = {"z", "z", ""};
  s.shade = Shade::kDark;
  s.inner = {Inner{"i", 65535}, Inner{"", 0}};
  s.counts = {{"b", {}}, {"a", {1, 2}}};
  s.extra = Inner{"x", 1};
  return s;
}

TEST(RecordJson, DeclarationOrderEveryCodecAndTheOneEscaping) {
  EXPECT_EQ(RecordJson<kSampleFields>(Full()),
            R"({"zeta":"a\"b\\c\n\u0001/)"
            "\x7f\xc3\xa9"
            R"(","alpha":18446744073709551615,"flag":true,"maybe":4294967295,"tags":["a","b"],)"
            R"("words":["z","z",""],"shade":"dark","inner":[{"name":"i","weight":65535},{"name":"","weight":0}],)"
            R"("counts":{"a":[1,2],"b":[]},"extra":{"name":"x","weight":1}})");
  EXPECT_EQ(RecordJson<kSampleFields>(Sample{}),
            R"({"zeta":"","alpha":0,"flag":false,"maybe":null,"tags":[],"words":[],"shade":"light",)"
            R"("inner":[],"counts":{},"extra":null})");
}

TEST(RecordValue, SortedKeysAndTheSameFormWhenMoved) {
  const std::string sorted =
      R"({"alpha":18446744073709551615,"counts":{"a":[1,2],"b":[]},"extra":{"name":"x","weight":1},"flag":true,)"
      R"("inner":[{"name":"i","weight":65535},{"name":"","weight":0}],"maybe":4294967295,"shade":"dark",)"
      R"("tags":["a","b"],"words":["z","z",""],"zeta":"a\"b\\c\n\u0001/)"
      "\x7f\xc3\xa9\"}";
  // A const object can only be read, while the temporary from Full() on the second call may have
  // its contents moved out; both must give the same text.
  const Sample s = Full();
  EXPECT_EQ(RecordValue<kSampleFields>(s).ToJson(), sorted);
  EXPECT_EQ(RecordValue<kSampleFields>(Full()).ToJson(), sorted);
  EXPECT_EQ(RecordValue<kSampleFields>(Sample{}).ToJson(),
            R"({"alpha":0,"counts":{},"extra":null,"flag":false,"inner":[],"maybe":null,"shade":"light",)"
            R"("tags":[],"words":[],"zeta":""})");
}

// Shared records whose canonical forms are digested: each spelled out here
// by hand, field by field.
TEST(RecordJson, SharedRecordsInTheirCanonicalForms) {
  ContextRequest request;
  request.required = {"r"};
  // An empty set is not an absent one: this writes [] for "allowed", and the default request
  // checked further down writes null.
  request.allowed = TextSet{};
  request.excerpt_mode = ExcerptMode::kQueryWindows;
  EXPECT_EQ(RecordJson<kContextRequestFields>(request),
            R"({"query":"","max_tokens":4096,"reserve_tokens":0,"required":["r"],"allowed":[],)"
            R"("semantic_candidates":[],"policy_revision":"local-owner.v1","max_candidates":256,"max_blocks":16,)"
            R"("graph_depth":2,"evidence_per_term":1,"excerpt_mode":"query_windows"})");
  EXPECT_NE(RecordJson<kContextRequestFields>(ContextRequest{}).find(R"(,"allowed":null,)"), std::string::npos);

  // The two claims cover both states of the optional confidence, absent as null and 7 as a number.
  AnswerDraft draft{"s", {AnswerClaim{"t", {"a", "b"}, std::nullopt}, AnswerClaim{"u", {}, 7}}, true};
  EXPECT_EQ(RecordJson<kAnswerDraftFields>(draft),
            R"({"snapshot_id":"s","claims":[{"text":"t","citations":["a","b"],"confidence_bps":null},)"
            R"({"text":"u","citations":[],"confidence_bps":7}],"abstain":true})");

  EXPECT_EQ(RecordJson<kContextViewSpecFields>(ContextViewSpec{"v", {"a"}, {}, "p"}),
            R"({"id":"v","allowed_sources":["a"],"writable_sources":[],"policy_revision":"p"})");
  EXPECT_EQ(RecordJson<kClaimReviewFields>(ClaimReview{"k", ClaimVerdict::kContradicted, {"c"}}),
            R"({"claim_key":"k","verdict":"contradicted","reviewed_counterevidence":["c"]})");
  // Empty braces leave a limit unset, which is written as null, whereas the 0 for cache_entries is
  // a real value and stays 0.
  EXPECT_EQ(RecordJson<kLimitsFields>(Limits{1, {}, {}, {}, {}, 0, {}}),
            R"({"max_documents":1,"max_document_bytes":null,"max_total_bytes":null,"max_edges_per_document":null,)"
            R"("max_edges":null,"cache_entries":0,"cache_text_bytes":null})");
}

TEST(EnumNames, OneNamePerValueInValueOrder) {
  EXPECT_EQ(kEdgeKindNames.Name(EdgeKind::kRequires), "requires");
  EXPECT_EQ(kEdgeKindNames.Name(EdgeKind::kContradicts), "contradicts");
  EXPECT_EQ(kEdgeKindNames.Name(EdgeKind::kSupports), "supports");
  EXPECT_EQ(kEdgeKindNames.Name(EdgeKind::kRelated), "related");
  EXPECT_EQ(kExcerptModeNames.Name(ExcerptMode::kFull), "full");
  EXPECT_EQ(kExcerptModeNames.Name(ExcerptMode::kQueryWindows), "query_windows");
  EXPECT_EQ(kClaimVerdictNames.Name(ClaimVerdict::kSupported), "supported");
  EXPECT_EQ(kClaimVerdictNames.Name(ClaimVerdict::kUnknown), "unknown");
  // A value beyond the last name gives an empty string.
  EXPECT_EQ(kClaimVerdictNames.Name(static_cast<ClaimVerdict>(4)), "");
}

}  // namespace
}  // namespace morix
