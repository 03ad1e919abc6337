/*
 * Checks the text form of source revisions and the two ways of looking one up. A revision pairs an
 * epoch with a version; version text is parsed strictly and revision maps are written in one fixed
 * form. The lookup tests write sources through the fixture and then ask as the host, which may
 * name any well-formed source, or as an agent, which is held to the names its grant lists.
 */
#include "broker/sources/revisions.h"

#include <gtest/gtest.h>

#include <string>

#include "broker/sources/core_fixture.h"
#include "broker/sources/grants.h"

namespace morix::broker {
namespace {

TEST(RevisionVersion, TextRule) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
  };
  // Each number has one accepted spelling, so signs, spaces, leading zeros and exponents are
  // refused. 2^64 - 1 passes and 2^64 does not, though both have 20 digits, so checking the length
  // alone would not do. The last row passes its length explicitly to keep the NUL, which must not
  // end the text early.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt},
      {"00", std::nullopt},
      {"01", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"100000000000000000000", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRevisionVersion(c.text), c.value);
  }
}

TEST(RevisionMap, CanonicalBytes) {
  std::string empty;
  WriteRevisionMap({}, empty);
  EXPECT_EQ(empty, "{}");
  std::string out = "x";  // appends
  // Keys come out in byte order, so "B" (0x42) precedes "a" (0x61) whatever the order here.
  // Versions are written as strings, which keeps all 20 digits for readers that hold JSON numbers
  // as doubles.
  WriteRevisionMap({{"a", {"E", 2}}, {"B", {"E", 0}}, {"q\"\\", {"e\n", 18446744073709551615ull}}}, out);
  EXPECT_EQ(out,
            "x{\"B\":{\"epoch\":\"E\",\"version\":\"0\"},\"a\":{\"epoch\":\"E\",\"version\":\"2\"},"
            "\"q\\\"\\\\\":{\"epoch\":\"e\\n\",\"version\":\"18446744073709551615\"}}");
  EXPECT_EQ(SourceRevisionValue({"E", 42}).ToJson(), "{\"epoch\":\"E\",\"version\":\"42\"}");
  EXPECT_NE((SourceRevision{"abc", 1}), (SourceRevision{"ABC", 1}));
}

class RevisionTest : public CoreFixture {};

TEST_F(RevisionTest, HostRevisionChecksTheNameAndCreatesNothing) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The name limit is 2048 bytes inclusive. \xc2\x9f is the UTF-8 form of U+009F, a control
  // character above ASCII, and is refused just like the line feed.
  const Case cases[] = {
      {std::string(2048, 's'), true},
      {std::string(2049, 's'), false},
      {"", false},
      {"a\nb", false},
      {"a\xc2\x9f", false},
      {"never written", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    auto r = HostSourceRevision(core(), c.name);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      // A valid name with no writes reads as version 0 in the current epoch, not as an error.
      EXPECT_EQ(*r, (SourceRevision{core().epoch, 0}));
    } else {
      EXPECT_EQ(r.error(), BrokerError::kInvalidInput);
    }
  }
  // The lookups above must not leave entries behind; the first write then takes the source from
  // version 0 to 1.
  EXPECT_TRUE(core().sources.empty());
  Write("src/a", {Doc("a1", "src/a")});
  EXPECT_EQ(*HostSourceRevision(core(), "src/a"), (SourceRevision{core().epoch, 1}));
}

TEST_F(RevisionTest, AgentRevisionIsLimitedToTheGrantsScope) {
  Write("src/a", {Doc("a1", "src/a")});
  Write("src/c", {Doc("c1", "src/c")});
  auto cred = IssueAgentGrant(core(), Spec("agent-a", {"src/a", "src/b"}, {}));
  ASSERT_TRUE(cred);
  auto a = AgentSourceRevision(core(), *cred, "src/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (SourceRevision{core().epoch, 1}));
  auto b = AgentSourceRevision(core(), *cred, "src/b");  // in scope, never written
  ASSERT_TRUE(b);
  EXPECT_EQ(b->version, 0u);
  struct Case {
    const char* name;
    SessionCredential cred;
    std::string source;
  };
  // An agent gets the same kAccessDenied for each row, even for src/c, which exists, and for the
  // empty name, which the host lookup reports as kInvalidInput. The row with "src/" shows that
  // scope names match whole, not by prefix.
  const Case cases[] = {
      {"outside the scope", *cred, "src/c"},
      {"empty name", *cred, ""},
      {"prefix of a scope name", *cred, "src/"},
      {"bad session", {cred->epoch, std::string(64, '0')}, "src/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AgentSourceRevision(core(), c.cred, c.source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BrokerError::kAccessDenied);
  }
}

}  // namespace
}  // namespace morix::broker
