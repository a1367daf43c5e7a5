/*
 * Speaks the OpenAI-style chat protocol in both directions. Outgoing, a chat request becomes one
 * JSON body, message by message, and is posted through open_keyed_stream. Incoming, each SSE block
 * goes to parse_openai_stream_chunk, which tries a quick reader for common chunks and then a full
 * JSON parse, and returns events. Two values live across the blocks of a stream: `started`, which
 * limits the Started event to one, and the list of partial tool calls, which grows by deltas until
 * flush_openai_tool_calls turns it into events and empties it. Model listings take the shared path
 * with a collector of their own.
 */
#include "assistant/providers/openai.hpp"

#include <fmt/format.h>

#include "assistant/providers/catalog.hpp"
#include "assistant/providers/chunk_json.hpp"
#include "assistant/providers/http_support.hpp"
#include "assistant/providers/http_transport.hpp"
#include "assistant/providers/openai_chunk.hpp"
#include "assistant/records/part_lists.hpp"
#include "json/member.hpp"
#include "util/log.hpp"
#include "util/redact.hpp"
#include "util/runtime.hpp"
#include "util/sse.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {
namespace {

using records::ImagePart;
using records::MessageRole;
using records::ToolResultPart;
using records::ToolUsePart;

// Null stands both for an absent time and for one that cannot be written as RFC 3339, so the
// member is present either way.
nlohmann::json rfc3339_or_null(const std::optional<std::int64_t>& ms) {
  if (!ms) return nullptr;
  auto text = rfc3339_from_ms(*ms);
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// An image part counts only when its encoded data is in `images`. A message whose images all lack
// data is thus sent as plain text, not as a list of parts.
bool has_image_entry(const ProviderMessage& m, const std::map<std::string, EncodedImage>& images) {
  for (const auto& p : m.content)
    if (const auto* i = std::get_if<ImagePart>(&p); i && images.contains(i->id)) return true;
  return false;
}

RunUsage openai_usage(const chunk_json::Value& usage) {
  RunUsage u;
  u.input_tokens = chunk_json::count_member(usage, "prompt_tokens");
  u.output_tokens = chunk_json::count_member(usage, "completion_tokens");
  // Reasoning tokens sit one level deeper than the other counts. A usage without the details
  // object leaves `reasoning_tokens` as RunUsage starts it.
  if (const auto* details = chunk_json::member(usage, "completion_tokens_details"))
    u.reasoning_tokens = chunk_json::count_member(*details, "reasoning_tokens");
  u.total_tokens = chunk_json::count_member(usage, "total_tokens");
  return u;
}

// The text of an error object a service put inside its stream.
std::string stream_error_text(const chunk_json::Value& error) {
  // Tried from the most to the least specific: {"message":"busy"} and the bare string "busy" both
  // give "busy", while {"code":500} is shown as its compact JSON. Each way out redacts, since the
  // service may echo a key.
  if (auto m = chunk_json::string_member(error, "message")) return redact_secrets(std::string(*m));
  if (const auto* s = error.if_string()) return redact_secrets(std::string(s->data(), s->size()));
  return redact_secrets(chunk_json::compact(error));
}

// False when the calls passed the bound (and were let go of).
bool apply_tool_call_delta(const chunk_json::Value& delta, std::vector<PartialToolCall>& calls) {
  // A delta without an index belongs to call 0, which suits a service that sends a single call and
  // leaves the number out.
  std::uint64_t index = chunk_json::count_member(delta, "index").value_or(0);
  // The index comes from the service and sizes the vector below, so it is bounded before the
  // resize. Returning true drops this delta alone and lets the stream go on.
  if (index > kMaxStreamIndex) {
    log::warn(kProvidersLog, "tool call index {} is beyond the limit of {}; delta dropped", index, kMaxStreamIndex);
    return true;
  }
  // Deltas may open calls out of order: index 2 on an empty list makes entries 0 to 2. Entries
  // that never get an id are skipped when the calls are flushed.
  if (calls.size() <= index) calls.resize(index + 1);
  auto& call = calls[index];
  // The id and the name replace what was there, while arguments are appended: the pieces {"a": and
  // 1} together make {"a":1}. The append comes last because it may let go of the calls, after
  // which `call` must not be used.
  if (auto id = chunk_json::string_member(delta, "id")) call.id = *id;
  if (const auto* function = chunk_json::member(delta, "function")) {
    if (auto name = chunk_json::string_member(*function, "name")) call.name = *name;
    if (auto args = chunk_json::string_member(*function, "arguments"))
      return append_tool_arguments(calls, index, *args);
  }
  return true;
}

// `payload`: the chunk's text, where its texts are read again when they hold U+FFFD.
void parse_chunk(const chunk_json::Value& chunk, std::string_view payload, std::vector<ProviderStreamEvent>& out,
                 std::vector<PartialToolCall>& calls) {
  // JSON that is not an object, such as a bare number, adds no events of its own.
  if (!chunk.is_object()) return;
  // An error the service reports mid-stream must not end the reply looking like success.
  if (const auto* error = chunk_json::member(chunk, "error"); error && !error->is_null())
    out.push_back(service_error_event(stream_error_text(*error)));
  const auto* choices = chunk_json::member(chunk, "choices");
  // A finish reason says the reply is whole, whatever follows (its usage, the end marker).
  bool finished = false;
  // Only the first choice is read. An empty list is normal: with include_usage, the chunk that
  // carries the usage has no choices.
  if (const auto* list = choices ? choices->if_array() : nullptr; list && !list->empty()) {
    const auto& choice = list->front();
    auto finish = chunk_json::string_member(choice, "finish_reason");
    finished = finish && !finish->empty();
    // The finish reason completes the calls gathered so far. Flushing empties the list, so a
    // following "[DONE]" does not report them a second time.
    if (finish && *finish == "tool_calls")
      for (auto& e : flush_openai_tool_calls(calls)) out.push_back(std::move(e));
    if (const auto* delta = chunk_json::member(choice, "delta")) {
      if (auto text = chunk_json::string_member(*delta, "content"); text && !text->empty())
        out.push_back(event::TextDelta{chunk_json::piece_text(payload, *text, {"choices", "delta", "content"})});
      // A refusal is the reply's text: it is what the model answered.
      if (auto text = chunk_json::string_member(*delta, "refusal"); text && !text->empty())
        out.push_back(event::TextDelta{chunk_json::piece_text(payload, *text, {"choices", "delta", "refusal"})});
      if (auto text = chunk_json::string_member(*delta, "reasoning_content"); text && !text->empty())
        out.push_back(
            event::ThinkingDelta{chunk_json::piece_text(payload, *text, {"choices", "delta", "reasoning_content"})});
      // Each element is a delta for one call, matched by its index and not by its place in this
      // array.
      const auto* tool_calls = chunk_json::member(*delta, "tool_calls");
      if (const auto* deltas = tool_calls ? tool_calls->if_array() : nullptr)
        for (const auto& d : *deltas)
          if (!apply_tool_call_delta(d, calls)) {
            // Leaves at once, so neither usage nor Done follows the error from this chunk and the
            // reply is not marked whole.
            out.push_back(event::Error{tool_arguments_too_long_error()});
            return;
          }
    }
  }
  // Stands outside the choices block because usage can come in a chunk without choices. Services
  // also send "usage": null on ordinary chunks, which must not become an event with empty counts.
  if (const auto* usage = chunk_json::member(chunk, "usage"); usage && !usage->is_null())
    out.push_back(event::Usage{openai_usage(*usage)});
  // Added last, so that text and usage from the same chunk come before the end of the reply.
  if (finished) out.push_back(event::Done{});
}

// A bearer key when there is one, then the catalog entry's extra headers.
KeyedAccess openai_access(std::string_view provider_id) {
  // `key_required` keeps its default of false, so a service that asks for no key, such as one run
  // locally, works without a stored one.
  KeyedAccess access{"Authorization", "Bearer "};
  if (auto entry = find_catalog_provider(provider_id)) access.headers = std::move(entry->extra_headers);
  return access;
}

}  // namespace

std::unique_ptr<ProviderTransport> new_openai_transport(std::shared_ptr<platform::CredentialStore> credentials) {
  // The two functions become the transport's operations. The id is the same "openai" that
  // describe_openai_protocol reports, and the two must stay equal.
  return new_http_transport({"openai", ProtocolFamily::OpenAiCompatible, openai_list_models, openai_stream_chat},
                            std::move(credentials));
}

ProviderDescriptor describe_openai_protocol() {
  return {"openai", "OpenAI-Compatible", ProtocolFamily::OpenAiCompatible, {AuthMode::DeveloperApiKey}, true, false};
}

std::string openai_models_url(const std::optional<std::string>& base_url) {
  return connection_endpoint(base_url, kOpenAiDefaultBaseUrl, "models");
}

// A base of "host/v1" gives "host/v1/chat/completions", and so does "host"; an absent one takes
// the default base.
std::string openai_chat_url(const std::optional<std::string>& base_url) {
  return connection_endpoint(base_url, kOpenAiDefaultBaseUrl, "chat/completions");
}

// ---------------------------------------------------------------- request body

nlohmann::json build_openai_image_part(const EncodedImage& image) {
  // The image travels inside the body as a data URL: media type "image/png" with data "AAAA" gives
  // "data:image/png;base64,AAAA". The data must already be base64, as nothing encodes it here.
  return nlohmann::json{{"image_url", {{"url", "data:" + image.media_type + ";base64," + image.data}}},
                        {"type", "image_url"}};
}

nlohmann::json collect_openai_image_parts(const ProviderMessage& message,
                                          const std::map<std::string, EncodedImage>& images) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : message.content) {
    const auto* image = std::get_if<ImagePart>(&p);
    if (!image) continue;
    // An image without encoded data is left out silently; the others keep their order in the
    // message.
    if (auto it = images.find(image->id); it != images.end()) out.push_back(build_openai_image_part(it->second));
  }
  return out;
}

nlohmann::json collect_openai_tool_calls(const ProviderMessage& message) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : message.content) {
    const auto* use = std::get_if<ToolUsePart>(&p);
    if (!use) continue;
    // The protocol wants the arguments as a string holding JSON, not as an object, so {"a":1} is
    // dumped to text first and then escaped again when the whole body is dumped.
    out.push_back(nlohmann::json{{"function", {{"arguments", compact_json(use->arguments)}, {"name", use->tool_name}}},
                                 {"id", use->tool_call_id},
                                 {"type", "function"}});
  }
  return out;
}

// The shape depends on the role, and text parts are joined with nothing between them. Callers get
// exactly one entry per message, so the conversation keeps its length and order.
nlohmann::json build_openai_message(const ProviderMessage& message, const std::map<std::string, EncodedImage>& images) {
  const std::string text = joined_texts(records::collect_variant_texts_0(message.content));
  switch (message.role) {
    case MessageRole::System: return nlohmann::json{{"content", text}, {"role", "system"}};
    case MessageRole::User: {
      if (!has_image_entry(message, images)) return nlohmann::json{{"content", text}, {"role", "user"}};
      nlohmann::json parts = nlohmann::json::array();
      // Text goes before the images, and an empty text gets no part, so a message of images alone
      // holds only image parts.
      if (!text.empty()) parts.push_back(nlohmann::json{{"text", text}, {"type", "text"}});
      for (auto& image : collect_openai_image_parts(message, images)) parts.push_back(std::move(image));
      return nlohmann::json{{"content", std::move(parts)}, {"role", "user"}};
    }
    case MessageRole::Assistant: {
      nlohmann::json calls = collect_openai_tool_calls(message);
      if (calls.empty()) return nlohmann::json{{"content", text}, {"role", "assistant"}};
      // Only an assistant turn with tool calls carries "reasoning_content", and then even when it
      // is empty. "content" is the opposite: it is added only when there is text.
      nlohmann::json entry{{"reasoning_content", joined_texts(records::collect_variant_texts_1(message.content))},
                           {"role", "assistant"},
                           {"tool_calls", std::move(calls)}};
      if (!text.empty()) entry["content"] = text;
      return entry;
    }
    case MessageRole::Tool: {
      // Only the first part is looked at, so a tool message must carry a single result and have it
      // in front. Anything else falls back to the joined text, with no call id.
      const auto* result = message.content.empty() ? nullptr : std::get_if<ToolResultPart>(&message.content.front());
      if (!result) return nlohmann::json{{"content", text}, {"role", "tool"}};
      // The times travel with the payload inside one object, which is then dumped to a string
      // because it is sent as the message's text. `tool_call_id` stays outside it, where the
      // service matches the result to its call.
      nlohmann::json content{{"completedAt", rfc3339_or_null(result->completed_at)},
                             {"payload", result->payload},
                             {"startedAt", rfc3339_or_null(result->started_at)}};
      return nlohmann::json{
          {"content", compact_json(content)}, {"role", "tool"}, {"tool_call_id", result->tool_call_id}};
    }
  }
  // Reached only by a role value outside the cases above, each of which returns.
  return nlohmann::json::object();
}

nlohmann::json collect_openai_messages(const std::vector<ProviderMessage>& messages,
                                       const std::map<std::string, EncodedImage>& images) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) out.push_back(build_openai_message(m, images));
  return out;
}

// `input_schema` is passed on as it is, so it must already be in the form the service accepts for
// "parameters".
nlohmann::json collect_openai_tool_entries(const std::vector<tools::ToolDefinition>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tools)
    out.push_back(
        nlohmann::json{{"function", {{"description", t.description}, {"name", t.name}, {"parameters", t.input_schema}}},
                       {"type", "function"}});
  return out;
}

nlohmann::json build_openai_request_body(const ProviderChatRequest& request) {
  // "include_usage" asks for the token counts, which a streamed reply otherwise leaves out;
  // parse_chunk turns them into the Usage event.
  nlohmann::json body{{"messages", collect_openai_messages(request.messages, request.images)},
                      {"model", request.model},
                      {"stream", true},
                      {"stream_options", {{"include_usage", true}}}};
  // Unset limits, temperature and tools are left out altogether, not sent as null or as an empty
  // list, so the service applies its own defaults.
  if (request.max_tokens) body["max_completion_tokens"] = *request.max_tokens;
  if (request.temperature) body["temperature"] = static_cast<double>(*request.temperature);
  if (!request.tools.empty()) body["tools"] = collect_openai_tool_entries(request.tools);
  return body;
}

// ---------------------------------------------------------------- stream parsing

std::vector<ProviderStreamEvent> flush_openai_tool_calls(std::vector<PartialToolCall>& partial_tool_calls) {
  std::vector<PartialToolCall> calls;
  // Swapping first leaves the caller's list empty whatever happens next, which makes a second
  // flush return nothing. That matters because a finish reason and "[DONE]" both flush.
  calls.swap(partial_tool_calls);
  std::vector<ProviderStreamEvent> out;
  for (auto& c : calls) {
    // Skips the gaps that out-of-order indexes leave, and any call whose id never came: without an
    // id, no result could be matched to it.
    if (c.id.empty()) continue;
    // Parsed while the name is still in place; the event below moves it out.
    auto arguments = parse_tool_arguments(c.name, c.arguments);
    out.push_back(
        event::ToolCall{std::move(c.id), std::move(c.name), std::move(arguments.value), std::move(arguments.refused)});
  }
  return out;
}

namespace {

// One payload, "[DONE]" or a chunk, and its events; false, with nothing added and the
// reader's error in `error`, when it is not JSON.
bool read_payload(std::string_view payload, bool& started, std::vector<PartialToolCall>& partial_tool_calls,
                  std::vector<ProviderStreamEvent>& out, std::string& error, OpenAiChunkShape* shape) {
  // The end marker is not JSON, so it is tested before either reader. Calls still held are
  // reported ahead of Done, which covers services that never send a "tool_calls" finish reason.
  if (payload == "[DONE]") {
    for (auto& e : flush_openai_tool_calls(partial_tool_calls)) out.push_back(std::move(e));
    out.push_back(event::Done{});
    return true;
  }
  // The quick way for chunks that hold just text or reasoning. Whatever it declines, such as tool
  // calls, goes to the full parse below.
  if (auto common = read_common_openai_chunk(payload, shape)) {
    start_once(started, out);
    if (!common->content.empty()) out.push_back(event::TextDelta{std::move(common->content)});
    if (!common->reasoning.empty()) out.push_back(event::ThinkingDelta{std::move(common->reasoning)});
    return true;
  }
  chunk_json::Chunk chunk;
  // Parsing comes before start_once, so a failed payload changes neither `out` nor `started`.
  // parse_openai_stream_chunk relies on this when it retries the same data line by line.
  if (!chunk.parse(payload, error)) return false;
  start_once(started, out);
  parse_chunk(chunk.value(), payload, out, partial_tool_calls);
  return true;
}

// A blank payload is ignored and a broken one is logged and skipped; in both cases the stream goes
// on with the next.
void read_payload_or_warn(std::string_view payload, bool& started, std::vector<PartialToolCall>& partial_tool_calls,
                          std::vector<ProviderStreamEvent>& out, OpenAiChunkShape* shape) {
  payload = trim_white_space(payload);
  if (payload.empty()) return;
  std::string error;
  if (!read_payload(payload, started, partial_tool_calls, out, error, shape))
    log::warn(kProvidersLog, "Failed to parse SSE JSON: {} (data: {})", error, payload);
}

}  // namespace

// `started` and the partial calls belong to the stream, not to the block, so the caller must pass
// the same ones for each block, in order of arrival.
std::vector<ProviderStreamEvent> parse_openai_stream_chunk(std::string_view block, bool& started,
                                                           std::vector<PartialToolCall>& partial_tool_calls,
                                                           OpenAiChunkShape* shape) {
  std::vector<ProviderStreamEvent> out;
  sse::Event event(block);
  std::string_view data = event.data();
  // The usual case, one data line. It is kept apart so that a broken payload is logged once and
  // not tried again as a list of lines.
  if (data.find('\n') == std::string_view::npos) {
    read_payload_or_warn(data, started, partial_tool_calls, out, shape);
    return out;
  }
  // Several data lines: one payload spread over them, or else (as services write them)
  // each line a payload of its own.
  std::string error;
  // Tried as a whole first: {"a": on one line and 1} on the next are valid only together. A
  // failure here is not logged, since the lines may still be good one by one.
  if (auto whole = trim_white_space(data); read_payload(whole, started, partial_tool_calls, out, error, shape))
    return out;
  // For "x\ny" the passes take 0 to 1, then 2 to 3, and `from` becomes 4, past the size of 3.
  // Without a further line feed, find gives npos and min cuts it to the end. A trailing line feed
  // yields one empty piece, which is ignored.
  for (std::size_t from = 0; from <= data.size();) {
    std::size_t lf = std::min(data.find('\n', from), data.size());
    read_payload_or_warn(data.substr(from, lf - from), started, partial_tool_calls, out, shape);
    from = lf + 1;
  }
  return out;
}

// Only "id" is read. It fills both text fields, and the two flags are set to true, as nothing in
// the entry is consulted for them.
std::optional<ProviderModel> parse_openai_model_entry(const nlohmann::json& entry) {
  const auto* id = json_string(entry, "id");
  if (!id) return std::nullopt;
  return ProviderModel{*id, *id, true, true};
}

std::vector<ProviderModel> collect_openai_models(const nlohmann::json& body) {
  const nlohmann::json* data = json::member(body, "data");
  // A listing of another shape gives an empty list, not an error; within a good one, entries
  // without a string id are dropped singly.
  if (!data || !data->is_array()) return {};
  std::vector<ProviderModel> out;
  for (const auto& e : *data)
    if (auto m = parse_openai_model_entry(e)) out.push_back(std::move(*m));
  return out;
}

// ---------------------------------------------------------------- operations

Task<ProviderModels> openai_list_models(std::shared_ptr<platform::CredentialStore> credentials,
                                        ProviderConnection connection) {
  // Access and URL are worked out before the call, because `connection` is moved in the same
  // argument list and the order in which arguments are evaluated is not fixed.
  auto access = openai_access(connection.provider_id);
  auto url = openai_models_url(connection.base_url);
  return list_models_via(std::move(credentials), std::move(connection), std::move(access), std::move(url),
                         collect_openai_models);
}

Task<OpenedStream> openai_stream_chat(std::shared_ptr<platform::CredentialStore> credentials,
                                      ProviderConnection connection, ProviderChatRequest request) {
  // The body is built as text here and handed over by value, so the opened stream does not depend
  // on `request` or `connection`.
  auto opened = co_await open_keyed_stream(std::move(credentials), connection.secret_ref,
                                           openai_access(connection.provider_id), openai_chat_url(connection.base_url),
                                           compact_json(build_openai_request_body(request)));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The stream's chunks are read against the shape of the last one.
  co_return decode_sse_stream(
      std::move(*opened),
      [shape = OpenAiChunkShape()](std::string_view block, bool& started, std::vector<PartialToolCall>& calls) mutable {
        // The shape lives in this mutable lambda, so each stream has its own and one reply's
        // chunks never steer the reading of another's. The second lambda hands over calls still
        // held, and gives nothing when a finish reason or "[DONE]" has already flushed them.
        return parse_openai_stream_chunk(block, started, calls, &shape);
      },
      [](bool&, std::vector<PartialToolCall>& calls) { return flush_openai_tool_calls(calls); });
}

}  // namespace vexa::assistant::providers
