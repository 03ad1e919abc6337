// The host and agent request readers: shapes that read and shapes that are
// refused, one small line per case.
#include <gtest/gtest.h>

#include <string>

#include "broker/commands/agent_request.h"
#include "broker/commands/host_request.h"

namespace morix::broker {
namespace {

// Wraps a command in the named form of the host envelope and ends it with a newline. Both
// arguments are spliced in as raw JSON text, not quoted or checked, so a case can pass an id such
// as 1.0 or 4294967296 and see the reader refuse it.
std::string Line(const std::string& command, const std::string& id = "1") {
  return "{\"id\":" + id + ",\"command\":" + command + "}\n";
}

// The version is a string of digits, not a JSON number: the cases below refuse "version":7 and
// accept "18446744073709551615", the largest 64-bit value, while one more is refused.
const char* kRevision = R"({"epoch":"e","version":"0"})";
// The named form may leave out valid_until_ms, as here. The positional form has to hold its place
// with null, since the fields after it are found by position: ["a","u",1,"host",[]] is refused.
const char* kProvenance =
    R"({"authority":"a","upstream_revision":"u","observed_at_ms":1,"origin":"host","derived_from":[]})";

// Envelope and command each come in two forms: an object whose members may stand in any order, or
// an array with the fields in fixed order, so {"command":["close"],"id":1} and [1,["close"]] ask
// for the same thing. In both forms surplus fields are refused, and in objects a repeated member
// is too. The id runs from 1 to 4294967295 and must be written as an integer.
TEST(HostRequestReader, Shapes) {
  // Held as std::string because the cases join them to raw literals with +, which does not compile
  // between two character pointers.
  const std::string rev = kRevision, prov = kProvenance;
  // A case records only whether the line reads, so a refusal does not show which rule caused it.
  // Keep a refused line one change away from an accepted one: init with four {} and a null reads,
  // and the same array with a 1 added does not.
  struct Case {
    // The whole input with its line ending, so that cases can vary the ending and the text after
    // it: "\r\n" reads, but an x after the newline does not.
    std::string line;
    bool ok;
  } cases[] = {
      {Line(R"({"op":"close"})"), true},
      {Line(R"(["close"])"), true},
      {R"({"command":["close"],"id":1})" "\n", true},
      {R"([1,["close"]])" "\n", true},
      {R"( [1,["close"]] )" "\r\n", true},
      {Line(R"(["close"])", "4294967295"), true},
      {Line(R"(["close"])", "0"), false},
      {Line(R"(["close"])", "4294967296"), false},
      {Line(R"(["close"])", "1.0"), false},
      {R"([1,["close"],2])" "\n", false},
      {R"({"id":1,"id":1,"command":["close"]})" "\n", false},
      {R"({"id":1})" "\n", false},
      {Line(R"({"op":"close","x":1})"), false},
      {Line(R"({"op":"close","":1})"), false},
      {Line(R"(["close",null])"), false},
      {Line(R"({"op":"close","op":"close"})"), false},
      {Line(R"({"x":1})"), false},
      {Line(R"([])"), false},
      {Line(R"({"op":"Close"})"), false},
      {Line(R"({"op":19})"), false},
      {Line(R"("close")"), false},
      {"\n", false},
      {"   \n", false},
      {Line(R"(["close"])") + "x", false},
      // init: only the domain is required, trailing fields may be left out.
      {Line(R"(["init","d"])"), true},
      {Line(R"(["init","d",{},{},{},{},null])"), true},
      {Line(R"(["init","d",{},{},{},{},null,1])"), false},
      {Line(R"({"op":"init"})"), false},
      {Line(R"({"op":"init","domain":"d","graph":null})"), false},
      {Line(R"({"op":"init","domain":"d","storage":null,"storage":null})"), false},
      {Line(R"({"op":"init","domain":"d","storage":{"create_directory":true}})"), false},
      {Line(R"({"op":"init","domain":"d","transport":[1,2,3,4,5,6,7,8]})"), false},
      {Line(R"({"op":"init","domain":"d","queues":{"max_wait":1}})"), false},
      {Line(R"({"op":"init","domain":"d","queues":{"max_wait_ms":1,"max_wait_ms":1}})"), false},
      {Line(R"({"op":"init","domain":"d","retention":[1,2,3,4,5,6,7,8]})"), false},
      // grant: spec is exactly three fields, all required.
      {Line(R"({"op":"grant","spec":{"view":{"id":"a","allowed_sources":[],"writable_sources":[],)"
            R"("policy_revision":"p"},"limits":{},"lease_ms":1}})"),
       true},
      {Line(R"({"op":"grant","spec":{"view":{"id":"a","allowed_sources":[],"writable_sources":[],)"
            R"("policy_revision":"p"},"limits":{}}})"),
       false},
      {Line(R"({"op":"grant","queue":{}})"), false},
      // set_edge: op last, members in any order; expected must be an object.
      {Line(R"({"expected":{},"present":true,"kind":"requires","to":"b","from":"a","op":"set_edge"})"), true},
      {Line(R"(["set_edge","a","b",{"contradicts":null},false,{}])"), true},
      {Line(R"(["set_edge","a","b","requires",false])"), false},
      {Line(R"(["set_edge","a","b","requires",false,{},1])"), false},
      {Line(R"(["set_edge","a","b","requires",false,[]])"), false},
      {Line(R"(["set_edge","a","b",1,false,{}])"), false},
      {Line(R"(["set_edge","a","b","requires",1,{}])"), false},
      {Line(R"(["set_edge","a","b",{"requires":null,"related":null},false,{}])"), false},
      // Version texts: decimal digits only, no leading zero.
      {Line(R"(["source_revision","s"])"), true},
      {Line(R"(["replace_source","s",)" + rev + R"(,[],)" + prov + "]"), true},
      {Line(R"(["replace_source","s",{"epoch":"e","version":"01"},[],)" + prov + "]"), false},
      {Line(R"(["replace_source","s",{"epoch":"e","version":7},[],)" + prov + "]"), false},
      {Line(R"(["replace_source","s",{"epoch":"e","version":"18446744073709551615"},[],)" + prov + "]"), true},
      {Line(R"(["replace_source","s",{"epoch":"e","version":"18446744073709551616"},[],)" + prov + "]"), false},
      {Line(R"(["replace_source","s",)" + rev + R"(,[["d","s","t"]],)" + prov + "]"), true},
      {Line(R"(["replace_source","s",)" + rev + R"(,{},)" + prov + "]"), false},
      {Line(R"({"op":"replace_source","source":"s","source":"s","expected":)" + rev +
            R"(,"documents":[],"provenance":)" + prov + "}"),
       false},
      {Line(R"(["begin_source_replace","s",)" + rev + "," + prov + R"(,18446744073709551615])"), true},
      {Line(R"(["begin_source_replace","s",)" + rev + "," + prov + R"(,1e3])"), false},
      {Line(R"(["begin_source_replace","s",)" + rev + "," + prov + R"(,-1])"), false},
      {Line(R"(["chunks_at_lines",["d","s","t"],[]])"), true},
      {Line(R"(["chunks_at_lines",["d","s","t"],{}])"), false},
      {Line(R"({"op":"provenance"})"), false},
      {Line(R"({"op":"provenance","source":"s","x":null})"), false},
      // origin by name, or a one-member object whose value is null or {}.
      {Line(R"(["admit_proposal","p",["a","u",1,null,{"reviewed_proposal":{}},[]]])"), true},
      {Line(R"(["admit_proposal","p",["a","u",1,null,"Host",[]]])"), false},
      {Line(R"(["admit_proposal","p",["a","u",1,null,{"host":[]},[]]])"), false},
      {Line(R"(["admit_proposal","p",["a","u",1,"host",[]]])"), false},
      {Line(R"(["check_answer","t","s",[]])"), true},
      {Line(R"(["check_answer","t","s"])"), false},
      {Line(R"({"op":"check_answer","ticket":"t","submission_id":"s","reviews":[],"policy":null})"), false},
      {Line(R"({"op":"check_answer","ticket":"t","submission_id":"s","reviews":{}})"), false},
      {Line(R"(["bind_execution","t","s","e","i",["r",[],{}]])"), true},
      {Line(R"(["bind_execution","t","s","e",["r",[],{}]])"), false},
      {Line(R"(["take_execution_handoff",["a","b","c","d","e","f","g","h","i","j","k"],["r",[],{}]])"), true},
      {Line(R"(["take_execution_handoff",["a","b","c","d","e","f","g","h","i","j"],["r",[],{}]])"), false},
      {Line(R"({"op":"revoke","Agent":"a"})"), false},
      {Line(R"({"op":"submission","ticket":""})"), true},
  };
  // EXPECT rather than ASSERT lets the rest of the table run after a mismatch, and the streamed
  // line tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(ReadHostRequest(c.line).has_value(), c.ok) << c.line;
}

// The shape table only checks that a line reads; here the values are checked, above all what a
// field holds when the request leaves it out.
TEST(HostRequestReader, DefaultsAndValues) {
  // Short arrays fill fields from the front. The {} after the domain keeps its defaults, and [1]
  // in the next place sets only the first retention field, so max_agents becomes 1 while
  // max_sources stays at 4096. The sections after it are absent and take their defaults whole.
  auto init = ReadHostRequest(Line(R"(["init","docs",{},[1]])", "7"));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->id, 7u);
  const auto& i = std::get<host::Init>(init->command);
  EXPECT_EQ(i.domain, "docs");
  EXPECT_EQ(i.retention.max_agents, 1u);
  EXPECT_EQ(i.retention.max_sources, 4096u);
  EXPECT_EQ(i.queues, runtime::QueueLimits{});
  EXPECT_EQ(i.transport, runtime::TransportLimits{});
  // Storage left out stays an empty optional; it is not filled with default options as the other
  // sections are.
  EXPECT_FALSE(i.storage);
  // Once storage is given, directory is the field that has to be there: the table refuses a
  // storage object holding only create_directory. The other options fall back to their defaults.
  auto storage = ReadHostRequest(Line(R"({"op":"init","domain":"d","storage":{"directory":"/x"}})"));
  ASSERT_TRUE(storage);
  const auto& s = *std::get<host::Init>(storage->command).storage;
  EXPECT_EQ(s.directory, "/x");
  EXPECT_EQ(s.max_checkpoint_bytes, runtime::BrokerStorageOptions{}.max_checkpoint_bytes);

  // Three nested arrays: the command holds the spec, the spec holds view, limits and lease_ms, and
  // the view holds id, allowed sources, writable sources and policy revision. The queue after the
  // spec is left out, so its defaults of 8 jobs and 4194304 bytes (4 MiB) apply.
  auto grant = ReadHostRequest(Line(R"(["grant",[["a",["s"],[],"p"],{},5]])"));
  ASSERT_TRUE(grant);
  const auto& g = std::get<host::Grant>(grant->command);
  EXPECT_EQ(g.spec.view.id, "a");
  EXPECT_EQ(g.spec.lease_ms, 5u);
  EXPECT_EQ(g.spec.limits, runtime::AgentLimits{});
  EXPECT_EQ(g.queue.max_jobs, 8u);
  EXPECT_EQ(g.queue.max_bytes, 4194304u);

  // The later revision of a source named twice counts.
  auto edge = ReadHostRequest(Line(R"(["set_edge","a","b","contradicts",true,)"
                                   R"({"s":{"epoch":"e","version":"1"},"s":{"epoch":"f","version":"2"}}])"));
  ASSERT_TRUE(edge);
  const auto& e = std::get<host::SetEdge>(edge->command);
  EXPECT_EQ(e.kind, EdgeKind::kContradicts);
  // The expected revisions are a map keyed by source, so a repeated key overwrites the earlier
  // entry. That differs from a repeated field of a command, which refuses the whole request.
  ASSERT_EQ(e.expected.size(), 1u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(e.expected.at("s"), (SourceRevision{"f", 2}));

  // A document may leave out start_line, and its first line then counts as 1.
  auto chunks = ReadHostRequest(Line(R"(["chunks_at_lines",{"id":"d","source":"s","text":"t"},[3]])"));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(std::get<host::ChunksAtLines>(chunks->command).document.start_line, 1u);

  // The default policy comes from leaving the field out; the table shows that an explicit null is
  // refused.
  auto check = ReadHostRequest(Line(R"(["check_answer","t","s",[]])"));
  ASSERT_TRUE(check);
  EXPECT_EQ(std::get<host::CheckAnswer>(check->command).policy, AnswerPolicy{});

  // The two forms may be mixed at each level: a positional command holds a named provenance, whose
  // derived_from entry is a positional pair around a named revision.
  auto prov = ReadHostRequest(Line(R"(["admit_proposal","p",{"authority":"a","upstream_revision":"u",)"
                                   R"("observed_at_ms":1,"valid_until_ms":9,"origin":"reviewed_proposal",)"
                                   R"("derived_from":[["d",{"epoch":"e","version":"3"}]]}])"));
  ASSERT_TRUE(prov);
  const auto& p = std::get<host::AdmitProposal>(prov->command).provenance;
  EXPECT_EQ(p.valid_until_ms, 9u);
  EXPECT_EQ(p.origin, ProvenanceOrigin::kReviewedProposal);
  // Must be an ASSERT, because the next line indexes the first element.
  ASSERT_EQ(p.derived_from.size(), 1u);
  EXPECT_EQ(p.derived_from[0].revision.version, 3u);
}

// Builds the agent envelope, which carries a protocol name and a wait beside the id. As in Line,
// the arguments are raw JSON text, but no newline is added.
std::string Request(const std::string& command, const std::string& id = "1", const std::string& wait = "100") {
  return R"({"protocol":"morix.context-broker.v1","id":)" + id + R"(,"wait_ms":)" + wait + R"(,"command":)" +
         command + "}";
}

// The agent envelope has four required fields in either form. The protocol must match exactly, so
// a capital V or a trailing space is refused; the id runs from 1 to 4294967295, and wait_ms from 1
// to 86400000, which is 24 hours. Whitespace around the value is allowed, a second value after it
// is not.
TEST(AgentRequestReader, Shapes) {
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {
      {Request(R"({"op":"forget_ticket","ticket":"t"})"), true},
      {" \n\t" + Request(R"(["explain","t"])") + "\r\n ", true},
      {R"(["morix.context-broker.v1",4294967295,86400000,["citations","t","n"]])", true},
      {R"(["morix.context-broker.v1",1,1,["citations","t","n"],1])", false},
      {R"(["morix.context-broker.v1",1,1])", false},
      {Request(R"(["explain","t"])", "0"), false},
      {Request(R"(["explain","t"])", "4294967296"), false},
      {Request(R"(["explain","t"])", "1", "0"), false},
      {Request(R"(["explain","t"])", "1", "86400001"), false},
      {Request(R"(["explain","t"])", "1", "1.5"), false},
      {Request(R"(["explain","t"])") + "{}", false},
      {R"({"protocol":"morix.context-broker.V1","id":1,"wait_ms":1,"command":["explain","t"]})", false},
      {R"({"protocol":"morix.context-broker.v1 ","id":1,"wait_ms":1,"command":["explain","t"]})", false},
      {R"({"protocol":"morix.context-broker.v1","id":1,"command":["explain","t"]})", false},
      {R"({"protocol":"morix.context-broker.v1","id":1,"id":1,"wait_ms":1,"command":["explain","t"]})", false},
      {Request(R"({"ticket":"t","op":"explain"})"), true},
      {Request(R"({"ticket":"t","op":"explain","op":"explain"})"), false},
      {Request(R"({"ticket":"t","op":"explain","x":1})"), false},
      {Request(R"({"op":"citations","ticket":"t"})"), false},
      {Request(R"(["citations","t"])"), false},
      {Request(R"({"op":"Compile","request":{}})"), false},
      {Request(R"({"op":0,"request":{}})"), false},
      {Request(R"(["propose_source","k","s",{"epoch":"e","version":"0"},[]])"), true},
      {Request(R"(["propose_source","k","s",{"epoch":"e","version":"0"},{}])"), false},
      {Request(R"(["propose_source","k","s",{"epoch":"e","version":""},[]])"), false},
      {Request(R"(["proposal_status","k"])"), true},
      {Request(R"(["forget_proposal","k"])"), true},
      {Request(R"(["source_revision","s"])"), true},
      {Request(R"(["submit_answer","t",{"snapshot_id":"s","claims":[],"abstain":true}])"), true},
      {Request(R"(["submit_answer","t"])"), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAgentRequest(c.payload).has_value(), c.ok) << c.payload;
}

// Whitespace after the value is accepted, so padding with spaces changes the length and nothing
// else. The payload of exactly kMaxAgentRequestBytes reads, and one more space is refused for its
// size alone.
TEST(AgentRequestReader, LengthBounds) {
  std::string base = Request(R"(["forget_ticket","t"])");
  // The unsigned subtraction relies on the base request being shorter than the limit.
  std::string padded = base + std::string(kMaxAgentRequestBytes - base.size(), ' ');
  EXPECT_TRUE(ReadAgentRequest(padded));
  EXPECT_FALSE(ReadAgentRequest(padded + " "));
  // The id and the wait differ, so a reader that swapped the two would be caught.
  auto r = ReadAgentRequest(Request(R"(["citations","t","n"])", "9", "250"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 9u);
  EXPECT_EQ(r->wait_ms, 250u);
  // In the positional form the ticket comes before the node id, so "n" has to land here and not
  // "t".
  EXPECT_EQ(std::get<agent::Citations>(r->command).node_id, "n");
}

}  // namespace
}  // namespace morix::broker
