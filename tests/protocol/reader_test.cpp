// Reading request lines into commands: forms, marks, widths, enumerations.
#include <gtest/gtest.h>

#include <string>

#include "protocol/command.h"

namespace morix::protocol {
namespace {

// The reader is static and serves every call, so a refused line must leave it fit to read the next
// one. The buffer is gone once this returns, while the tests go on to compare the request's text,
// so a Request must not point into it.
std::optional<Request> ReadLine(const std::string& line) {
  static RequestReader reader;
  protocol::PaddedBuffer buf;
  buf.assign(line);
  return reader.Read(buf);
}

// Wraps a command's JSON into a request line with id 1.
std::optional<Request> ReadCmd(const std::string& command) {
  // The command is spliced in as raw text under a valid id, so a refusal comes from the command
  // itself. For example `["stats"]` is read as `{"id":1,"command":["stats"]}` and a line feed.
  return ReadLine("{\"id\":1,\"command\":" + command + "}\n");
}

// The command of a read line when it is a C (a copy: the request is a temporary).
template <class C>
std::optional<C> As(const std::optional<Request>& r) {
  // A refused line and a command of another type both come back empty. Tests that expect a refusal
  // therefore ask ReadCmd directly, where a value of the wrong type would still show.
  if (!r) return std::nullopt;
  if (const C* c = std::get_if<C>(&r->command)) return *c;
  return std::nullopt;
}

const std::string kDoc = R"({"id":"a","source":"s","text":"t","start_line":1})";
// The twelve counts all differ, so a field filled from its neighbour's value shows up when a test
// compares one of them.
const std::string kStats12 =
    R"({"documents":1,"lexical_matches":2,"candidates":3,"selected_blocks":4,"selected_sources":5,)"
    R"("query_terms":6,"covered_terms":7,"rendered_tokens":8,"available_tokens":9,)"
    R"("unavailable_roots":10,"limit_rejected_roots":11,"budget_rejected_roots":12})";
// The array form, placed inside the object form of the snapshot below: each nested record may
// choose its form on its own.
const std::string kCitation = R"(["n","s","d",1,2])";
// Built at start-up from the two strings above. Globals in one source file are initialised in the
// order they are defined, so this one has to stay below them.
const std::string kSnapshot = R"({"id":"i","domain":"d","policy_revision":"p","tokenizer":"t",)"
                              R"("graph_revision":5,"blocks":[{"text":"x","citations":[)" +
                              kCitation + "]}],\"stats\":" + kStats12 + "}";

TEST(RequestReader, RequestShapes) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"id":7,"command":{"op":"stats"}})", true},
      {R"({"command":{"op":"stats"},"id":7})", true},
      {R"([7,{"op":"stats"}])", true},
      {R"([7,["stats"]])", true},
      {"[7,[\"stats\"]]\r\n", true},
      {"[7,[\"stats\"]] \t\n", true},
      {R"({"id":0,"command":{"op":"stats"}})", true},
      {R"({"id":4294967295,"command":{"op":"stats"}})", true},
      {R"({"id":4294967296,"command":{"op":"stats"}})", false},
      {R"({"id":-1,"command":{"op":"stats"}})", false},
      {R"({"id":-0,"command":{"op":"stats"}})", false},
      {R"({"id":7.0,"command":{"op":"stats"}})", false},
      {R"({"id":7e0,"command":{"op":"stats"}})", false},
      {R"({"id":"7","command":{"op":"stats"}})", false},
      {R"({"id":null,"command":{"op":"stats"}})", false},
      {R"({"id":7,"command":{"op":"stats"},"x":1})", false},
      {R"({"id":7,"id":7,"command":{"op":"stats"}})", false},
      {R"({"id":7})", false},
      {R"([7])", false},
      {R"([7,{"op":"stats"},0])", false},
      {R"("stats")", false},
      {R"(7)", false},
      {R"({"id":7,"command":{"op":"Stats"}})", false},
      {R"({"id":7,"command":{"op":18}})", false},
      {R"({"id":7,"command":{"op":null}})", false},
      {R"({"id":7,"command":{}})", false},
      {R"({"id":7,"command":[]})", false},
      {R"({"id":7,"command":"stats"})", false},
      {R"({"id":7,"command":null})", false},
      {R"({"id":7,"command":{"op":"stats","op":"stats"}})", false},
      {R"({"id":7,"command":{"op":"stats","x":1}})", false},
      {R"({"id":7,"command":["stats",1]})", false},
      {R"({"id":7,"command":{"\u006fp":"stats"}})", true},
      {R"({"id":7,"command":{"op":"clear_cache"}})", true},
      {R"({"id":7,"command":{"op":"clear_cache","x":null}})", false},
      {R"({"id":7,"command":{"op":"stats"}} {})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadLine(c.line).has_value(), c.ok) << c.line;
  auto r = ReadLine(R"({"id":4294967295,"command":["stats"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4294967295u);
  // The zero-based place of the stats command among the alternatives. Adding or moving an
  // alternative ahead of it changes this number. The number is no substitute for the name on the
  // wire: `"op":18` is refused above.
  EXPECT_EQ(r->command.index(), 18u);
}

TEST(RequestReader, InitAndLimits) {
  auto init = As<InitCommand>(ReadCmd(R"({"domain":"d","op":"init"})"));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->domain, "d");
  // Left-out limits are absent rather than zero, and the zero given for cache_entries further down
  // must stay distinct from that.
  EXPECT_FALSE(init->limits.max_documents);
  EXPECT_TRUE(As<InitCommand>(ReadCmd(R"(["init","d"])")));
  EXPECT_TRUE(As<InitCommand>(ReadCmd(R"(["init","d",{}])")));
  // Being allowed to leave a field out does not allow null in its place. The limits record as a
  // whole refuses null in both forms, although the single limits inside it accept it.
  EXPECT_FALSE(ReadCmd(R"(["init","d",null])"));
  EXPECT_FALSE(ReadCmd(R"({"op":"init","domain":"d","limits":null})"));
  EXPECT_FALSE(ReadCmd(R"(["init"])"));
  EXPECT_FALSE(ReadCmd(R"({"op":"init"})"));
  EXPECT_FALSE(ReadCmd(R"({"op":"init","domain":7})"));

  // Values fill the limits from the front: 1 goes to max_documents, null leaves max_document_bytes
  // unset, 3 goes to max_total_bytes. The positions after the third were not given and stay unset
  // too.
  auto l = As<InitCommand>(ReadCmd(R"(["init","d",[1,null,3]])"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->limits.max_documents, 1u);
  EXPECT_FALSE(l->limits.max_document_bytes);
  EXPECT_EQ(l->limits.max_total_bytes, 3u);
  EXPECT_FALSE(l->limits.cache_text_bytes);
  auto o = As<InitCommand>(
      ReadCmd(R"({"op":"init","domain":"d","limits":{"cache_entries":0,"max_edges":18446744073709551615}})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->limits.cache_entries, 0u);
  // The largest 64-bit value reads exactly. One more, 18446744073709551616, is refused below
  // instead of wrapping to 0.
  EXPECT_EQ(o->limits.max_edges, 18446744073709551615u);
  EXPECT_FALSE(ReadCmd(R"(["init","d",[1,2,3,4,5,6,7,8]])"));
  EXPECT_FALSE(ReadCmd(R"({"op":"init","domain":"d","limits":{"max_edges":18446744073709551616}})"));
  // A repeated field is refused even when both values agree, so the outcome never depends on which
  // one wins.
  EXPECT_FALSE(ReadCmd(R"({"op":"init","domain":"d","limits":{"max_edges":1,"max_edges":1}})"));
  EXPECT_FALSE(ReadCmd(R"({"op":"init","domain":"d","limits":{"other":1}})"));
  EXPECT_FALSE(ReadCmd(R"({"op":"init","domain":"d","limits":{"max_edges":"1"}})"));
}

TEST(RequestReader, GraphCommands) {
  // An object command holding an array document. All four document fields are required, so the
  // three-value array, the object without start_line and the one with an extra key are each
  // refused.
  auto up = As<UpsertCommand>(ReadCmd(R"({"op":"upsert","document":["i","s","t",18446744073709551615]})"));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->document, (Document{"i", "s", "t", 18446744073709551615u}));
  EXPECT_FALSE(ReadCmd(R"({"op":"upsert","document":["i","s","t"]})"));
  EXPECT_FALSE(ReadCmd(R"({"op":"upsert","document":{"id":"i","source":"s","text":"t","start_line":1,"x":1}})"));
  EXPECT_FALSE(ReadCmd(R"({"op":"upsert","document":{"id":"i","source":"s","text":"t"}})"));
  EXPECT_FALSE(ReadCmd(R"({"op":"upsert","document":{"id":"i","source":"s","text":null,"start_line":1}})"));

  auto link = As<LinkCommand>(ReadCmd(R"(["link","a","b","related"])"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, EdgeKind::kRelated);
  // The same order as the array form, from before to, with different texts so that swapped ends
  // would show.
  auto link2 = As<LinkCommand>(ReadCmd(R"({"op":"link","from":"a","to":"b","kind":"related"})"));
  ASSERT_TRUE(link2);
  EXPECT_EQ(link2->from, "a");
  EXPECT_EQ(link2->to, "b");

  // Empty text is still text and reads. The reader checks the kind of value and leaves the
  // question of whether such a node exists to others.
  EXPECT_TRUE(As<RemoveCommand>(ReadCmd(R"({"op":"remove","node_id":""})")));
  EXPECT_FALSE(ReadCmd(R"({"op":"remove","node_id":5})"));
  EXPECT_FALSE(ReadCmd(R"({"op":"chunks","document":)" + kDoc + R"(,"max_lines":40})"));
  auto ch = As<ChunksAtLinesCommand>(ReadCmd(R"({"op":"chunks_at_lines","document":)" + kDoc + R"(,"starts":[]})"));
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->starts.empty());
  auto rs = As<ReplaceSourceCommand>(ReadCmd("[\"replace_source\",\"s\",[" + kDoc + "," + kDoc + "]]"));
  ASSERT_TRUE(rs);
  // The same document twice gives two entries: the reader does not merge documents that share an
  // id.
  EXPECT_EQ(rs->documents.size(), 2u);
  EXPECT_FALSE(ReadCmd(R"(["replace_source","s",null])"));
}

TEST(RequestReader, Enumerations) {
  // An enumeration value is either its exact name or an object with that name as its one key and
  // null or `{}` as the value. Numbers, other letter case, two names and a value with content are
  // refused.
  struct Case {
    std::string kind;
    bool ok;
  } cases[] = {
      {R"("supports")", true},     {R"({"supports":null})", true}, {R"({"supports":{}})", true},
      {"2", false},                {R"("Supports")", false},       {R"({"supports":1})", false},
      {"{}", false},               {R"({"supports":null,"related":null})", false},
      {R"({"supports":{"a":1}})", false}, {R"({"supports":[]})", false}, {"null", false},
  };
  for (const Case& c : cases) {
    auto r = ReadCmd(R"({"op":"link","from":"a","to":"b","kind":)" + c.kind + "}");
    EXPECT_EQ(r.has_value(), c.ok) << c.kind;
    if (r) {
      EXPECT_EQ(std::get<LinkCommand>(r->command).kind, EdgeKind::kSupports);
    }
  }
}

TEST(RequestReader, ContextRequestDefaultsAndForms) {
  auto c = As<CompileCommand>(ReadCmd(R"({"op":"compile","request":{}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request, ContextRequest{});
  // The comparison with a fresh ContextRequest would still hold if a default changed in the
  // struct. These two checks pin the actual values that a client gets by leaving the fields out.
  EXPECT_EQ(c->request.max_tokens, 4096u);
  EXPECT_EQ(c->request.policy_revision, "local-owner.v1");
  EXPECT_TRUE(As<CompileCommand>(ReadCmd(R"({"op":"compile","request":[]})")));

  // A short array fills fields from the front, here the query and max_tokens, and the rest keep
  // their defaults.
  auto a = As<CompileCommand>(ReadCmd(R"(["compile",["x",100]])"));
  ASSERT_TRUE(a);
  ContextRequest expect;
  expect.query = "x";
  expect.max_tokens = 100;
  EXPECT_EQ(a->request, expect);

  // All twelve positions are given. The run 9, 8, 7, 6 ends at the eleventh, so evidence_per_term
  // must be 6, and the twelfth carries the enumeration in its object form.
  auto full = As<CompileCommand>(ReadCmd(
      R"(["compile",["q",1,0,["b","a","b"],null,["z","z"],"p",9,8,7,6,{"query_windows":null}]])"));
  ASSERT_TRUE(full);
  // `required` is a set, so b, a, b becomes a and b. `semantic_candidates` is a list and keeps
  // both z entries in the order given.
  EXPECT_EQ(full->request.required, (TextSet{"a", "b"}));
  EXPECT_FALSE(full->request.allowed);
  EXPECT_EQ(full->request.semantic_candidates, (std::vector<std::string>{"z", "z"}));
  EXPECT_EQ(full->request.excerpt_mode, ExcerptMode::kQueryWindows);
  EXPECT_EQ(full->request.evidence_per_term, 6u);

  auto allowed = As<CompileCommand>(ReadCmd(R"({"op":"compile","request":{"allowed":[]}})"));
  ASSERT_TRUE(allowed);
  // An empty list and null must stay apart: `[]` gives a set that is present and holds nothing,
  // while null gives no set at all.
  ASSERT_TRUE(allowed->request.allowed);
  EXPECT_TRUE(allowed->request.allowed->empty());
  EXPECT_FALSE(As<CompileCommand>(ReadCmd(R"({"op":"compile","request":{"allowed":null}})"))->request.allowed);

  // The first line has a thirteenth value, one more than the record holds. The others show that a
  // default does not make null acceptable, that 1.0 is no integer, and that a bare text is not
  // taken as a list of one.
  const char* refused[] = {
      R"(["compile",["q",1,0,[],null,[],"p",9,8,7,6,"full",1]])",
      R"({"op":"compile","request":{"max_tokens":null}})",
      R"({"op":"compile","request":{"max_tokens":1.0}})",
      R"({"op":"compile","request":{"query":null}})",
      R"({"op":"compile","request":{"excerpt_mode":1}})",
      R"({"op":"compile","request":{"excerpt_mode":"Full"}})",
      R"({"op":"compile","request":{"query":"a","query":"a"}})",
      R"({"op":"compile","request":{"nope":1}})",
      R"({"op":"compile","request":{"required":"a"}})",
      R"({"op":"compile","request":{"required":[1]}})",
      R"({"op":"compile","request":null})",
      R"({"op":"compile","request":"q"})",
  };
  for (const char* r : refused) EXPECT_FALSE(ReadCmd(r)) << r;
}

TEST(RequestReader, SnapshotPromptAndDelta) {
  auto v = As<VerifyCommand>(ReadCmd(R"({"op":"verify","snapshot":)" + kSnapshot + "}"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->snapshot.graph_revision, 5u);
  ASSERT_EQ(v->snapshot.blocks.size(), 1u);
  EXPECT_EQ(v->snapshot.blocks[0].citations[0], (Citation{"n", "s", "d", 1, 2}));
  EXPECT_EQ(v->snapshot.stats.budget_rejected_roots, 12u);
  EXPECT_FALSE(ReadCmd(R"({"op":"verify","snapshot":)" + kSnapshot + R"(,"x":1})"));
  // The array form of a snapshot holds all seven fields.
  EXPECT_TRUE(ReadCmd("[\"verify\",[\"i\",\"d\",\"p\",\"t\",5,[],[1,2,3,4,5,6,7,8,9,10,11,12]]]"));
  EXPECT_FALSE(ReadCmd("[\"verify\",[\"i\",\"d\",\"p\",\"t\",5,[]]]"));
  // Eleven of the twelve counts refuse the whole command. A gap deep inside a nested record is not
  // filled with zero.
  EXPECT_FALSE(ReadCmd("[\"verify\",[\"i\",\"d\",\"p\",\"t\",5,[],[1,2,3,4,5,6,7,8,9,10,11]]]"));

  // Here max_tokens has to be given, unlike in a compile request, where leaving it out means 4096.
  EXPECT_FALSE(ReadCmd(R"({"op":"prompt_view","snapshot":)" + kSnapshot + "}"));
  auto pv = As<PromptViewCommand>(ReadCmd(R"({"op":"prompt_view","snapshot":)" + kSnapshot + R"(,"max_tokens":9})"));
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->max_tokens, 9u);

  // A label given twice keeps the list given last; each list must still read.
  const std::string prompt = R"({"schema":"s","id":"i","snapshot_id":"x","tokenizer":"t","rendered":"r",)"
                             R"("rendered_tokens":1,"max_tokens":2,"citations":{"c1":[)" +
                             kCitation + R"(],"c1":[]}})";
  auto vp = As<VerifyPromptCommand>(ReadCmd(R"({"op":"verify_prompt","snapshot":)" + kSnapshot +
                                            R"(,"prompt":)" + prompt + "}"));
  ASSERT_TRUE(vp);
  // Labels are map keys, not record fields, so a repeat overwrites instead of refusing the line.
  // The first c1 list held one citation and the second none, which leaves one label with an empty
  // list.
  ASSERT_EQ(vp->prompt.citations.size(), 1u);
  EXPECT_TRUE(vp->prompt.citations.at("c1").empty());
  const std::string bad_prompt = R"({"schema":"s","id":"i","snapshot_id":"x","tokenizer":"t","rendered":"r",)"
                                 R"("rendered_tokens":1,"max_tokens":2,"citations":{"c1":[1],"c1":[]}})";
  EXPECT_FALSE(ReadCmd(R"({"op":"verify_prompt","snapshot":)" + kSnapshot + R"(,"prompt":)" + bad_prompt + "}"));
  // A reference is text, so the number 1 is refused. The empty text below reads, because the
  // reader does not look the label up in the prompt.
  EXPECT_FALSE(ReadCmd(R"({"op":"resolve_citation","snapshot":)" + kSnapshot + R"(,"prompt":)" + prompt +
                       R"(,"reference":1})"));
  EXPECT_TRUE(ReadCmd(R"({"op":"resolve_citation","snapshot":)" + kSnapshot + R"(,"prompt":)" + prompt +
                      R"(,"reference":""})"));

  auto ad = As<ApplyDeltaCommand>(ReadCmd(R"({"op":"apply_delta","base":)" + kSnapshot +
                                          R"(,"delta":["b","t",3,)" + kStats12 + R"(,["o1"],[]]})"));
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->delta.order, (std::vector<std::string>{"o1"}));
  // The base snapshot carries revision 5 and the delta 3, so a mix-up of the two would fail here.
  EXPECT_EQ(ad->delta.graph_revision, 3u);
}

TEST(RequestReader, AnswerRecords) {
  const std::string draft = R"({"snapshot_id":"s","claims":[{"text":"t","citations":["b","a","b"]}]})";
  auto rk = As<ReviewKeysCommand>(ReadCmd(R"({"op":"review_keys","draft":)" + draft + "}"));
  ASSERT_TRUE(rk);
  // The draft leaves out `abstain`, which has a default, and the claim leaves out its confidence,
  // which reads as absent in an object.
  EXPECT_FALSE(rk->draft.abstain);
  ASSERT_EQ(rk->draft.claims.size(), 1u);
  EXPECT_EQ(rk->draft.claims[0].citations, (TextSet{"a", "b"}));
  EXPECT_FALSE(rk->draft.claims[0].confidence_bps);

  // In an array the confidence position must be written, with null for none, even though an object
  // may omit the key. The limit is the 16-bit width alone: 65535 reads and 65536 is refused.
  EXPECT_TRUE(ReadCmd(R"(["review_keys",["s",[["t",[],null]]]])"));
  EXPECT_TRUE(ReadCmd(R"(["review_keys",["s",[["t",[],65535]],true]])"));
  EXPECT_FALSE(ReadCmd(R"(["review_keys",["s",[["t",[]]]]])"));  // confidence has no default
  EXPECT_FALSE(ReadCmd(R"(["review_keys",["s",[["t",[],65536]]]])"));
  EXPECT_FALSE(ReadCmd(R"(["review_keys",["s",[["t",[],5.0]]]])"));
  EXPECT_FALSE(ReadCmd(R"(["review_keys",["s",[],null]])"));
  EXPECT_FALSE(ReadCmd(R"(["review_keys",["s"]])"));

  const std::string req = R"({"query":"q"})";
  auto ca = As<CheckAnswerCommand>(
      ReadCmd(R"({"op":"check_answer","request":)" + req + R"(,"draft":)" + draft + R"(,"reviews":[]})"));
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->policy, AnswerPolicy{});
  // An empty policy array and a left-out policy both read, while null does not. The reviews before
  // it are required, so the array that stops after the draft is refused.
  EXPECT_TRUE(ReadCmd(R"(["check_answer",)" + req + "," + draft + R"(,[],[]])"));
  EXPECT_TRUE(ReadCmd(R"(["check_answer",)" + req + "," + draft + R"(,[]])"));
  EXPECT_FALSE(ReadCmd(R"(["check_answer",)" + req + "," + draft + R"(,[],null])"));
  EXPECT_FALSE(ReadCmd(R"(["check_answer",)" + req + "," + draft + "]"));
  auto pol = As<CheckAnswerCommand>(ReadCmd(R"(["check_answer",)" + req + "," + draft +
                                            R"(,[{"claim_key":"k","verdict":{"unknown":{}}}],[4,65535]])"));
  ASSERT_TRUE(pol);
  // The values 4 and 65535 land by position. The review leaves out its counterevidence, which then
  // reads as an empty set.
  EXPECT_EQ(pol->policy.min_sources, 4u);
  EXPECT_EQ(pol->policy.high_confidence_bps, 65535u);
  EXPECT_EQ(pol->reviews[0].verdict, ClaimVerdict::kUnknown);
  EXPECT_TRUE(pol->reviews[0].reviewed_counterevidence.empty());
  EXPECT_FALSE(ReadCmd(R"(["check_answer",)" + req + "," + draft + R"(,[],[1,65536]])"));
  EXPECT_FALSE(ReadCmd(R"(["check_answer",)" + req + "," + draft + R"(,[{"claim_key":"k","verdict":0}]])"));
}

TEST(RequestReader, ViewRecords) {
  auto dv = As<DefineViewCommand>(ReadCmd(R"(["define_view",["v",["b","a"],["a"],"p"]])"));
  ASSERT_TRUE(dv);
  EXPECT_EQ(dv->spec.allowed_sources, (TextSet{"a", "b"}));
  auto dv2 = As<DefineViewCommand>(ReadCmd(R"({"op":"define_view","spec":{"id":"v","allowed_sources":[],"policy_revision":"p"}})"));
  ASSERT_TRUE(dv2);
  // The object form can omit writable_sources even though it stands before policy_revision,
  // because keys, not positions, name the fields.
  EXPECT_TRUE(dv2->spec.writable_sources.empty());
  // A defaulted field before a required one cannot be left out of an array.
  EXPECT_FALSE(ReadCmd(R"(["define_view",["v",["a"],"p"]])"));
  EXPECT_TRUE(ReadCmd(R"({"op":"revoke_view","view_id":"v"})"));
  EXPECT_FALSE(ReadCmd(R"({"op":"revoke_view"})"));

  const std::string view = R"({"id":"c","view":["v",1],"request":{},"scope_id":"s","snapshot":)" + kSnapshot + "}";
  auto ev = As<ExplainViewCommand>(ReadCmd(R"({"op":"explain_view","view":{"id":"v","generation":2},"context":)" +
                                           view + "}"));
  ASSERT_TRUE(ev);
  // The handle beside the context says generation 2 and the one inside it says 1. The reader keeps
  // both as given and does not require them to match.
  EXPECT_EQ(ev->view.generation, 2u);
  EXPECT_EQ(ev->context.view.generation, 1u);
  EXPECT_FALSE(ReadCmd(R"({"op":"explain_view","view":{"id":"v"},"context":)" + view + "}"));
  EXPECT_TRUE(ReadCmd(R"(["check_view_answer",["v",1],)" + view + R"(,{"snapshot_id":"s","claims":[]},[]])"));
  EXPECT_TRUE(ReadCmd(R"(["replace_view_source",["v",1],"s",[]])"));
}

}  // namespace
}  // namespace morix::protocol
