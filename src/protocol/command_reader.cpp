// `read_request` and `read_command`: the tag, then the variant's fields by the
// record engine (object members other than `op`, or array elements after it).
#include <array>

#include "protocol/command.h"
#include "protocol/reader.h"

namespace morix {
namespace {

using protocol::Element;
using protocol::FieldSpec;
using protocol::Mark;
using namespace protocol;  // field readers

constexpr std::array<std::string_view, 26> kCommandNames = {
    "init",           "upsert",          "replace_source",  "remove",        "link",
    "unlink",         "compile",         "explain",         "review_keys",   "check_answer",
    "chunks",         "chunks_at_lines", "verify",          "prompt_view",   "verify_prompt",
    "resolve_citation", "delta",         "apply_delta",     "stats",         "clear_cache",
    "define_view",    "revoke_view",     "compile_view",    "explain_view",  "replace_view_source",
    "check_view_answer"};

bool ReadDocumentList(Element e, std::vector<Document>& out) {
  return ReadList(e, out, [](Element item, Document& d) { return ReadDocument(item, d); });
}
bool ReadReviewList(Element e, std::vector<ClaimReview>& out) {
  return ReadList(e, out, [](Element item, ClaimReview& r) { return ReadClaimReview(item, r); });
}

// Field tables of the variants, in declaration order.
template <class C>
struct Fields;

#define F(C, name, mark, body) \
  FieldSpec<C> { #name, Mark::mark, [](Element e, C& c) { return body; } }

template <>
struct Fields<InitCommand> {
  static constexpr FieldSpec<InitCommand> kList[] = {
      F(InitCommand, domain, kRequired, ReadText(e, c.domain)),
      F(InitCommand, limits, kDefaulted, ReadLimits(e, c.limits)),
  };
};
template <>
struct Fields<UpsertCommand> {
  static constexpr FieldSpec<UpsertCommand> kList[] = {
      F(UpsertCommand, document, kRequired, ReadDocument(e, c.document)),
  };
};
template <>
struct Fields<ReplaceSourceCommand> {
  static constexpr FieldSpec<ReplaceSourceCommand> kList[] = {
      F(ReplaceSourceCommand, source, kRequired, ReadText(e, c.source)),
      F(ReplaceSourceCommand, documents, kRequired, ReadDocumentList(e, c.documents)),
  };
};
template <>
struct Fields<RemoveCommand> {
  static constexpr FieldSpec<RemoveCommand> kList[] = {
      F(RemoveCommand, node_id, kRequired, ReadText(e, c.node_id)),
  };
};
template <>
struct Fields<LinkCommand> {
  static constexpr FieldSpec<LinkCommand> kList[] = {
      F(LinkCommand, from, kRequired, ReadText(e, c.from)),
      F(LinkCommand, to, kRequired, ReadText(e, c.to)),
      F(LinkCommand, kind, kRequired, ReadEdgeKind(e, c.kind)),
  };
};
template <>
struct Fields<UnlinkCommand> {
  static constexpr FieldSpec<UnlinkCommand> kList[] = {
      F(UnlinkCommand, from, kRequired, ReadText(e, c.from)),
      F(UnlinkCommand, to, kRequired, ReadText(e, c.to)),
      F(UnlinkCommand, kind, kRequired, ReadEdgeKind(e, c.kind)),
  };
};
template <>
struct Fields<CompileCommand> {
  static constexpr FieldSpec<CompileCommand> kList[] = {
      F(CompileCommand, request, kRequired, ReadContextRequest(e, c.request)),
  };
};
template <>
struct Fields<ExplainCommand> {
  static constexpr FieldSpec<ExplainCommand> kList[] = {
      F(ExplainCommand, request, kRequired, ReadContextRequest(e, c.request)),
      F(ExplainCommand, snapshot, kRequired, ReadContextSnapshot(e, c.snapshot)),
  };
};
template <>
struct Fields<ReviewKeysCommand> {
  static constexpr FieldSpec<ReviewKeysCommand> kList[] = {
      F(ReviewKeysCommand, draft, kRequired, ReadAnswerDraft(e, c.draft)),
  };
};
template <>
struct Fields<CheckAnswerCommand> {
  static constexpr FieldSpec<CheckAnswerCommand> kList[] = {
      F(CheckAnswerCommand, request, kRequired, ReadContextRequest(e, c.request)),
      F(CheckAnswerCommand, draft, kRequired, ReadAnswerDraft(e, c.draft)),
      F(CheckAnswerCommand, reviews, kRequired, ReadReviewList(e, c.reviews)),
      F(CheckAnswerCommand, policy, kDefaulted, ReadAnswerPolicy(e, c.policy)),
  };
};
template <>
struct Fields<ChunksCommand> {
  static constexpr FieldSpec<ChunksCommand> kList[] = {
      F(ChunksCommand, document, kRequired, ReadDocument(e, c.document)),
      F(ChunksCommand, max_lines, kRequired, ReadU64(e, c.max_lines)),
      F(ChunksCommand, overlap_lines, kRequired, ReadU64(e, c.overlap_lines)),
  };
};
template <>
struct Fields<ChunksAtLinesCommand> {
  static constexpr FieldSpec<ChunksAtLinesCommand> kList[] = {
      F(ChunksAtLinesCommand, document, kRequired, ReadDocument(e, c.document)),
      F(ChunksAtLinesCommand, starts, kRequired, ReadU64List(e, c.starts)),
  };
};
template <>
struct Fields<VerifyCommand> {
  static constexpr FieldSpec<VerifyCommand> kList[] = {
      F(VerifyCommand, snapshot, kRequired, ReadContextSnapshot(e, c.snapshot)),
  };
};
template <>
struct Fields<PromptViewCommand> {
  static constexpr FieldSpec<PromptViewCommand> kList[] = {
      F(PromptViewCommand, snapshot, kRequired, ReadContextSnapshot(e, c.snapshot)),
      F(PromptViewCommand, max_tokens, kRequired, ReadU64(e, c.max_tokens)),
  };
};
template <>
struct Fields<VerifyPromptCommand> {
  static constexpr FieldSpec<VerifyPromptCommand> kList[] = {
      F(VerifyPromptCommand, snapshot, kRequired, ReadContextSnapshot(e, c.snapshot)),
      F(VerifyPromptCommand, prompt, kRequired, ReadContextPrompt(e, c.prompt)),
  };
};
template <>
struct Fields<ResolveCitationCommand> {
  static constexpr FieldSpec<ResolveCitationCommand> kList[] = {
      F(ResolveCitationCommand, snapshot, kRequired, ReadContextSnapshot(e, c.snapshot)),
      F(ResolveCitationCommand, prompt, kRequired, ReadContextPrompt(e, c.prompt)),
      F(ResolveCitationCommand, reference, kRequired, ReadText(e, c.reference)),
  };
};
template <>
struct Fields<DeltaCommand> {
  static constexpr FieldSpec<DeltaCommand> kList[] = {
      F(DeltaCommand, base, kRequired, ReadContextSnapshot(e, c.base)),
      F(DeltaCommand, target, kRequired, ReadContextSnapshot(e, c.target)),
  };
};
template <>
struct Fields<ApplyDeltaCommand> {
  static constexpr FieldSpec<ApplyDeltaCommand> kList[] = {
      F(ApplyDeltaCommand, base, kRequired, ReadContextSnapshot(e, c.base)),
      F(ApplyDeltaCommand, delta, kRequired, ReadContextDelta(e, c.delta)),
  };
};
template <>
struct Fields<StatsCommand> {
  static constexpr std::span<const FieldSpec<StatsCommand>> kList{};
};
template <>
struct Fields<ClearCacheCommand> {
  static constexpr std::span<const FieldSpec<ClearCacheCommand>> kList{};
};
template <>
struct Fields<DefineViewCommand> {
  static constexpr FieldSpec<DefineViewCommand> kList[] = {
      F(DefineViewCommand, spec, kRequired, ReadContextViewSpec(e, c.spec)),
  };
};
template <>
struct Fields<RevokeViewCommand> {
  static constexpr FieldSpec<RevokeViewCommand> kList[] = {
      F(RevokeViewCommand, view_id, kRequired, ReadText(e, c.view_id)),
  };
};
template <>
struct Fields<CompileViewCommand> {
  static constexpr FieldSpec<CompileViewCommand> kList[] = {
      F(CompileViewCommand, view, kRequired, ReadContextViewHandle(e, c.view)),
      F(CompileViewCommand, request, kRequired, ReadContextRequest(e, c.request)),
  };
};
template <>
struct Fields<ExplainViewCommand> {
  static constexpr FieldSpec<ExplainViewCommand> kList[] = {
      F(ExplainViewCommand, view, kRequired, ReadContextViewHandle(e, c.view)),
      F(ExplainViewCommand, context, kRequired, ReadContextView(e, c.context)),
  };
};
template <>
struct Fields<ReplaceViewSourceCommand> {
  static constexpr FieldSpec<ReplaceViewSourceCommand> kList[] = {
      F(ReplaceViewSourceCommand, view, kRequired, ReadContextViewHandle(e, c.view)),
      F(ReplaceViewSourceCommand, source, kRequired, ReadText(e, c.source)),
      F(ReplaceViewSourceCommand, documents, kRequired, ReadDocumentList(e, c.documents)),
  };
};
template <>
struct Fields<CheckViewAnswerCommand> {
  static constexpr FieldSpec<CheckViewAnswerCommand> kList[] = {
      F(CheckViewAnswerCommand, view, kRequired, ReadContextViewHandle(e, c.view)),
      F(CheckViewAnswerCommand, context, kRequired, ReadContextView(e, c.context)),
      F(CheckViewAnswerCommand, draft, kRequired, ReadAnswerDraft(e, c.draft)),
      F(CheckViewAnswerCommand, reviews, kRequired, ReadReviewList(e, c.reviews)),
      F(CheckViewAnswerCommand, policy, kDefaulted, ReadAnswerPolicy(e, c.policy)),
  };
};
#undef F

template <class C>
std::span<const FieldSpec<C>> FieldsOf() {
  return std::span<const FieldSpec<C>>(Fields<C>::kList);
}

// Reads variant `I` from the members of a command object (skipping `op`) or
// the elements of a command array after its tag.
template <size_t I>
bool ReadVariant(Element e, Command& out) {
  using C = std::variant_alternative_t<I, Command>;
  C c{};
  simdjson::dom::object obj;
  bool ok;
  if (e.get_object().get(obj) == simdjson::SUCCESS) {
    ok = ReadRecordObject(obj, FieldsOf<C>(), c, "op");
  } else {
    simdjson::dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
    ok = ReadRecordArray(arr, FieldsOf<C>(), c, 1);
  }
  if (!ok) return false;
  out.emplace<I>(std::move(c));
  return true;
}

template <size_t... I>
constexpr auto MakeVariantReaders(std::index_sequence<I...>) {
  return std::array<bool (*)(Element, Command&), sizeof...(I)>{&ReadVariant<I>...};
}
constexpr auto kVariantReaders = MakeVariantReaders(std::make_index_sequence<26>());

bool TagIndex(Element tag, size_t& index) {
  std::string_view name;
  if (tag.get_string().get(name) != simdjson::SUCCESS) return false;
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

bool ReadCommand(Element e, Command& out) {
  size_t index = 0;
  simdjson::dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) {
    bool found = false;
    for (auto member : obj) {
      if (member.key != "op") continue;
      if (found) return false;
      found = true;
      if (!TagIndex(member.value, index)) return false;
    }
    if (!found) return false;
  } else {
    simdjson::dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
    Element first;
    if (arr.at(0).get(first) != simdjson::SUCCESS) return false;
    if (!TagIndex(first, index)) return false;
  }
  return kVariantReaders[index](e, out);
}

}  // namespace

std::string_view CommandName(size_t index) { return index < kCommandNames.size() ? kCommandNames[index] : ""; }

std::optional<Request> RequestReader::Read(const protocol::PaddedBuffer& line) {
  auto root = parser_.Parse(line);
  if (!root) return std::nullopt;
  Element id_value;
  Element command_value;
  simdjson::dom::object obj;
  simdjson::dom::array arr;
  if (root->get_object().get(obj) == simdjson::SUCCESS) {
    bool have_id = false;
    bool have_command = false;
    for (auto member : obj) {
      if (member.key == "id" && !have_id) {
        have_id = true;
        id_value = member.value;
      } else if (member.key == "command" && !have_command) {
        have_command = true;
        command_value = member.value;
      } else {
        return std::nullopt;
      }
    }
    if (!have_id || !have_command) return std::nullopt;
  } else if (root->get_array().get(arr) == simdjson::SUCCESS) {
    size_t n = 0;
    for (Element item : arr) {
      if (n == 0) id_value = item;
      if (n == 1) command_value = item;
      ++n;
    }
    if (n != 2) return std::nullopt;
  } else {
    return std::nullopt;
  }
  Request request;
  if (!ReadU32(id_value, request.id)) return std::nullopt;
  if (!ReadCommand(command_value, request.command)) return std::nullopt;
  return request;
}

}  // namespace morix
