// The generic engine on a small command set of its own: tags anywhere and
// once, trailing defaults and no surplus in arrays, null only where a field
// takes it, text-keyed maps, and a four-field envelope read from a frame.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "common/records.h"
#include "protocol/reader.h"

namespace morix::protocol {
namespace {

// These initial values are what a reader gets for a left-out field. An object with only max_bytes
// still yields max_jobs 8.
struct Queue {
  uint64_t max_jobs = 8;
  uint64_t max_bytes = 4194304;
};
// The order of the entries is the order of the array form, so `[3]` sets max_jobs. Reordering them
// would change what existing arrays mean.
inline constexpr auto kQueueFields = Fields<Queue>(Field<&Queue::max_jobs>("max_jobs", Mark::kDefaulted),
                                                   Field<&Queue::max_bytes>("max_bytes", Mark::kDefaulted));

struct Storage {
  std::string directory;
  bool create_directory = false;
};
// `directory` has no default, so `{}` and `[]` are refused as a Storage although both are fine as
// a Queue. `["/s"]` is the shortest array that reads.
inline constexpr auto kStorageFields =
    Fields<Storage>(Field<&Storage::directory>("directory"),
                    Field<&Storage::create_directory>("create_directory", Mark::kDefaulted));

struct Start {
  std::string domain;
  Queue queue;
  std::optional<Storage> storage;
};
// The two marks differ on null: `queue` may be left out but not be null, while `storage` may be
// either, and both cases leave it empty.
inline constexpr auto kStartFields =
    Fields<Start>(Field<&Start::domain>("domain"),
                  Field<&Start::queue, AsRecord<kQueueFields>>("queue", Mark::kDefaulted),
                  Field<&Start::storage, AsOptional<AsRecord<kStorageFields>>>("storage", Mark::kOptionalDefaulted));

struct Cite {
  std::string ticket;
  std::string node_id;
};
inline constexpr auto kCiteFields = Fields<Cite>(Field<&Cite::ticket>("ticket"), Field<&Cite::node_id>("node_id"));

struct SetEdge {
  EdgeKind kind = EdgeKind::kRequires;
  std::map<std::string, uint64_t> expected;
};
inline constexpr auto kSetEdgeFields =
    Fields<SetEdge>(Field<&SetEdge::kind, AsEnum<kEdgeKindNames>>("kind"),
                    Field<&SetEdge::expected, AsMap<AsU64>>("expected"));

// A command without fields still needs a table, and the empty one makes any member besides the tag
// a surplus that is refused.
struct Close {};
inline constexpr auto kCloseFields = Fields<Close>();

using TestCommand = std::variant<Start, Cite, SetEdge, Close>;
// Names go by position, so they must follow the order of the variant's alternatives, as must the
// field tables listed below. Swapping two names alone would read a command with another one's
// table.
inline constexpr TagNames<TestCommand> kTestNames{{"start", "cite", "set_edge", "close"}};
using AsTestCommand = AsTagged<kTestNames, kStartFields, kCiteFields, kSetEdgeFields, kCloseFields>;

struct Frame {
  std::string protocol;
  uint32_t id = 0;
  uint64_t wait_ms = 0;
  TestCommand command;
};
// No field has a mark, so all four are required. The width comes from the member's type:
// 4294967296 is too large for `id` but would fit `wait_ms`.
inline constexpr auto kFrameFields =
    Fields<Frame>(Field<&Frame::protocol>("protocol"), Field<&Frame::id>("id"), Field<&Frame::wait_ms>("wait_ms"),
                  Field<&Frame::command, AsTestCommand>("command"));

std::optional<Frame> ReadFrame(const std::string& text) {
  static EnvelopeReader<kFrameFields> reader;
  PaddedBuffer buf;
  buf.assign(text);
  return reader.Read(buf);
}

// Puts the command into the two-field envelope with id 1 and hands back only the command, so a
// refusal can be traced to the tagged reader.
std::optional<TestCommand> ReadCommand(const std::string& command) {
  static EnvelopeReader<kEnvelopeFields<AsTestCommand>> reader;
  PaddedBuffer buf;
  buf.assign("{\"id\":1,\"command\":" + command + "}");
  auto r = reader.Read(buf);
  if (!r) return std::nullopt;
  return r->command;
}

TEST(TaggedReader, TagStandsAnywhereAndOnce) {
  // In an object the tag may stand before, between or after the fields, but in an array it must
  // come first. The expected index is the alternative's place in TestCommand, for instance 1 for
  // Cite and 3 for Close.
  struct Case {
    std::string command;
    int index;  // -1: refused
  } cases[] = {
      {R"({"op":"cite","ticket":"t","node_id":"n"})", 1},
      {R"({"ticket":"t","op":"cite","node_id":"n"})", 1},
      {R"({"ticket":"t","node_id":"n","op":"cite"})", 1},
      {R"(["cite","t","n"])", 1},
      {R"({"op":"close"})", 3},
      {R"(["close"])", 3},
      {R"({"ticket":"t","node_id":"n"})", -1},
      {R"({"op":"cite","ticket":"t","node_id":"n","op":"cite"})", -1},
      {R"({"op":"Cite","ticket":"t","node_id":"n"})", -1},
      {R"({"op":"cite ","ticket":"t","node_id":"n"})", -1},
      {R"({"op":1,"ticket":"t","node_id":"n"})", -1},
      {R"({"op":null})", -1},
      {R"({"op":"nope"})", -1},
      {R"([])", -1},
      {R"([1,"t","n"])", -1},
      {R"("close")", -1},
      {R"(null)", -1},
      {R"({"op":"close","x":null})", -1},
      {R"({"op":"close","":1})", -1},
      {R"(["close",null])", -1},
      {R"({"op":"cite","ticket":"t"})", -1},
      {R"(["cite","t"])", -1},
      {R"(["cite","t","n","x"])", -1},
      {R"({"op":"cite","ticket":"t","node_id":"n","Ticket":"t"})", -1},
      {R"({"op":"cite","ticket":"t","ticket":"t","node_id":"n"})", -1},
  };
  for (const Case& c : cases) {
    auto r = ReadCommand(c.command);
    // Whether the command reads at all is settled first, so that the index is taken only from a
    // command that was read.
    ASSERT_EQ(r.has_value(), c.index >= 0) << c.command;
    if (r) {
      EXPECT_EQ(static_cast<int>(r->index()), c.index) << c.command;
    }
  }
  auto cite = ReadCommand(R"({"node_id":"n","op":"cite","ticket":"t"})");
  ASSERT_TRUE(cite);
  EXPECT_EQ(std::get<Cite>(*cite).ticket, "t");
  EXPECT_EQ(std::get<Cite>(*cite).node_id, "n");
}

TEST(TaggedReader, TrailingDefaultsNullOnlyWhereDeclared) {
  // The last two columns count only for accepted rows, since the loop moves on after a refusal.
  // Rows that end in null for the storage read like those that leave it out, while a further value
  // after it is refused.
  struct Case {
    std::string command;
    bool ok;
    uint64_t max_jobs;
    bool has_storage;
  } cases[] = {
      {R"(["start","d"])", true, 8, false},
      {R"({"op":"start","domain":"d"})", true, 8, false},
      {R"(["start","d",{}])", true, 8, false},
      {R"(["start","d",[]])", true, 8, false},
      {R"(["start","d",[3]])", true, 3, false},
      {R"(["start","d",{"max_bytes":1}])", true, 8, false},
      {R"(["start","d",{},null])", true, 8, false},
      {R"({"op":"start","domain":"d","storage":null})", true, 8, false},
      {R"(["start","d",{},["/s"]])", true, 8, true},
      {R"({"storage":{"directory":"/s","create_directory":true},"op":"start","domain":"d"})", true, 8, true},
      {R"(["start","d",{},null,1])", false, 0, false},
      {R"(["start"])", false, 0, false},
      {R"(["start",null])", false, 0, false},
      {R"(["start","d",null])", false, 0, false},
      {R"({"op":"start","domain":"d","queue":null})", false, 0, false},
      {R"({"op":"start","domain":"d","storage":null,"storage":null})", false, 0, false},
      {R"(["start","d",[1,2,3]])", false, 0, false},
      {R"(["start","d",[null]])", false, 0, false},
      {R"(["start","d",{},{}])", false, 0, false},
      {R"(["start","d",{},[]])", false, 0, false},
  };
  for (const Case& c : cases) {
    auto r = ReadCommand(c.command);
    ASSERT_EQ(r.has_value(), c.ok) << c.command;
    if (!r) continue;
    const Start& s = std::get<Start>(*r);
    EXPECT_EQ(s.domain, "d");
    EXPECT_EQ(s.queue.max_jobs, c.max_jobs) << c.command;
    EXPECT_EQ(s.storage.has_value(), c.has_storage) << c.command;
  }
  // Positions fill the queue, giving max_jobs 1 and max_bytes 2, and keys fill the storage, whose
  // members are written in the reverse of the table's order.
  auto full = ReadCommand(R"(["start","d",[1,2],{"create_directory":true,"directory":"/s"}])");
  ASSERT_TRUE(full);
  const Start& s = std::get<Start>(*full);
  EXPECT_EQ(s.queue.max_bytes, 2u);
  ASSERT_TRUE(s.storage);
  EXPECT_EQ(s.storage->directory, "/s");
  EXPECT_TRUE(s.storage->create_directory);
}

TEST(TaggedReader, TextKeyedMapKeepsTheLaterValue) {
  auto r = ReadCommand(R"({"op":"set_edge","kind":{"contradicts":null},"expected":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(r);
  const SetEdge& e = std::get<SetEdge>(*r);
  EXPECT_EQ(e.kind, EdgeKind::kContradicts);
  // The pairs b:1, a:2, b:3 leave a with 2 and b with 3, because the later value replaces the
  // earlier one.
  EXPECT_EQ(e.expected, (std::map<std::string, uint64_t>{{"a", 2}, {"b", 3}}));
  // A map is read only from an object, so `[]` fails where a record with defaults would take it. A
  // repeated key does not excuse a value of the wrong type.
  const char* refused[] = {
      R"({"op":"set_edge","kind":"related","expected":[]})",
      R"({"op":"set_edge","kind":"related","expected":{"a":1,"a":"x"}})",
      R"({"op":"set_edge","kind":"related","expected":{"a":null}})",
      R"({"op":"set_edge","kind":"related","expected":null})",
      R"({"op":"set_edge","kind":3,"expected":{}})",
      R"({"op":"set_edge","kind":{"related":null,"supports":null},"expected":{}})",
  };
  for (const char* c : refused) EXPECT_FALSE(ReadCommand(c)) << c;
  auto empty = ReadCommand(R"(["set_edge","related",{}])");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<SetEdge>(*empty).expected.empty());
}

TEST(EnvelopeReader, FourRequiredFieldsInEitherForm) {
  const std::string cmd = R"({"op":"cite","ticket":"t","node_id":"n"})";
  // Spaces, tabs and line ends may surround the value, but anything else after it refuses the
  // text, even a complete second value. Unlike the trailing fields with defaults above, no field
  // here can be left off the end of the array.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"protocol":"p","id":7,"wait_ms":9,"command":)" + cmd + "}", true},
      {R"({"command":)" + cmd + R"(,"wait_ms":9,"id":7,"protocol":"p"})", true},
      {R"(["p",7,9,["cite","t","n"]])", true},
      {" \t\r\n[\"p\",7,9,[\"cite\",\"t\",\"n\"]] \n\r\t", true},
      {R"(["p",7,9])", false},
      {R"(["p",7,9,["cite","t","n"],0])", false},
      {R"({"protocol":"p","id":7,"command":)" + cmd + "}", false},
      {R"({"protocol":"p","id":7,"wait_ms":9,"wait_ms":9,"command":)" + cmd + "}", false},
      {R"({"protocol":"p","id":7,"wait_ms":9,"command":)" + cmd + R"(,"x":0})", false},
      {R"({"protocol":null,"id":7,"wait_ms":9,"command":)" + cmd + "}", false},
      {R"(["p",4294967296,9,["cite","t","n"]])", false},
      {R"(["p",7,18446744073709551616,["cite","t","n"]])", false},
      {R"(["p",7,9.0,["cite","t","n"]])", false},
      {R"(["p",7,1e3,["cite","t","n"]])", false},
      {R"(["p",-7,9,["cite","t","n"]])", false},
      {R"(["p",7,9,["cite","t","n"]] [])", false},
      {R"(["p",7,9,["cite","t","n"]]x)", false},
      {"", false},
      {" \n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadFrame(c.text).has_value(), c.ok) << c.text;
  // Both integers at the top of their widths, 32 bits for the id and 64 for the wait, must come
  // through exactly.
  auto f = ReadFrame(R"(["morix",4294967295,18446744073709551615,["close"]])");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->protocol, "morix");
  EXPECT_EQ(f->id, 4294967295u);
  EXPECT_EQ(f->wait_ms, 18446744073709551615u);
  EXPECT_TRUE(std::holds_alternative<Close>(f->command));
}

TEST(TagNames, OneDistinctNamePerAlternative) {
  EXPECT_TRUE(kTestNames.Valid());
  // Three names for four alternatives still compile, so Valid has to notice the gap. The next line
  // repeats a name, which would leave one tag standing for two commands.
  EXPECT_FALSE((TagNames<TestCommand>{{"start", "cite", "set_edge"}}.Valid()));
  EXPECT_FALSE((TagNames<TestCommand>{{"start", "cite", "cite", "close"}}.Valid()));
  static_assert(kTestNames.names.size() == std::variant_size_v<TestCommand>);
}

}  // namespace
}  // namespace morix::protocol
