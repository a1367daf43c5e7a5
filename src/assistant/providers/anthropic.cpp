/*
 * Turns a provider-neutral chat request into an Anthropic Messages call and the service's event
 * stream back into provider-neutral events. A request is written as one JSON body, sent through
 * the keyed HTTP helpers, and its reply is decoded block by block. The decoder's state between
 * blocks is a started flag and a list of partial tool calls, indexed by the stream's own block
 * index. A tool call is gathered from its start and delta events and emitted at its stop event, or
 * by the flush at the end if no stop came.
 */
#include "assistant/providers/anthropic.hpp"

#include <cmath>

#include <fmt/format.h>

#include "assistant/providers/chunk_json.hpp"
#include "assistant/providers/http_support.hpp"
#include "assistant/providers/http_transport.hpp"
#include "assistant/records/part_lists.hpp"
#include "json/member.hpp"
#include "util/log.hpp"
#include "util/redact.hpp"
#include "util/runtime.hpp"
#include "util/sse.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {
namespace {

using nlohmann::ordered_json;
using records::ImagePart;
using records::MessageRole;
using records::TextPart;
using records::ThinkingPart;
using records::ToolResultPart;
using records::ToolUsePart;

using chunk_json::count_member;
using chunk_json::member;
using chunk_json::string_member;
using Value = chunk_json::Value;

// The top-level "index"; 0 when missing or not a non-negative integer.
std::uint64_t index_of(const Value& data) { return count_member(data, "index").value_or(0); }

// Serves both message_start and message_delta. Each of them yields its own Usage event with the
// counts it carries; nothing is added up here.
RunUsage anthropic_usage(const Value& usage) {
  RunUsage u;
  u.input_tokens = count_member(usage, "input_tokens");
  u.output_tokens = count_member(usage, "output_tokens");
  return u;
}

// `input_text`: the input as the service wrote it, for an input that cannot be written
// back from its value (a number past a double's range), so that the call is refused on it.
void start_tool_block(const Value& block, std::uint64_t index, std::vector<PartialToolCall>& blocks,
                      std::optional<std::string_view> input_text) {
  // The index comes from the stream and sizes the list below, so it is checked first: a huge one
  // would otherwise allocate that many entries, and the largest 64-bit value would wrap to 0 in
  // index + 1.
  if (index > kMaxStreamIndex) {
    log::warn(kProvidersLog, "anthropic: tool_use block index {} is beyond the limit of {}; dropped", index,
              kMaxStreamIndex);
    return;
  }
  // Text and thinking blocks share the same numbering, so the list can have gaps. A first tool
  // block at index 2 makes three entries, and 0 and 1 stay without an id, which take_tool_call
  // skips.
  if (blocks.size() <= index) blocks.resize(index + 1);
  auto& entry = blocks[index];
  if (auto id = string_member(block, "id")) entry.id = *id;
  if (auto name = string_member(block, "name")) entry.name = *name;
  // An empty input object is not stored, because the input_json_delta pieces are appended to this
  // string: "{}" followed by {"a":1} would no longer be one JSON value.
  if (const auto* input = member(block, "input"); input && input->is_object() && !input->get_object().empty())
    entry.arguments = input_text ? std::string(*input_text) : chunk_json::compact(*input);
}

// The call of a tool block, once: the emitted block keeps its place in the list with its
// id cleared, so a repeated stop (or the end of the body) does not emit it again.
std::optional<ProviderStreamEvent> take_tool_call(PartialToolCall& entry) {
  // An empty id means either that no tool block started at this index or that its call has already
  // been emitted.
  if (entry.id.empty()) return std::nullopt;
  // The arguments are parsed only now, since the single pieces need not be valid JSON. A refusal
  // travels inside the ToolCall event instead of suppressing the call.
  auto arguments = parse_tool_arguments(entry.name, entry.arguments);
  return event::ToolCall{std::exchange(entry.id, std::string()), entry.name, std::move(arguments.value),
                         std::move(arguments.refused)};
}

// A delta event of the non-empty text at `key` of the event's "delta", as a piece of a text
// (chunk_json::piece_text) when `text` holds the event's data.
template <class Event>
void push_text(std::vector<ProviderStreamEvent>& out, const Value& delta, std::string_view key,
               std::optional<std::string_view> text = std::nullopt) {
  auto read = string_member(delta, key);
  if (!read || read->empty()) return;
  out.push_back(Event{text ? chunk_json::piece_text(*text, *read, {"delta", key}) : std::string(*read)});
}

// `text`: the event's data, where its texts are read again when they hold U+FFFD.
void handle_event(std::string_view name, const Value& data, std::string_view text, bool& started,
                  std::vector<PartialToolCall>& blocks, std::vector<ProviderStreamEvent>& out,
                  std::optional<std::string_view> input_text) {
  if (name == "message_start") {
    start_once(started, out);
    if (const auto* message = member(data, "message"))
      if (const auto* usage = member(*message, "usage"); usage && usage->is_object())
        out.push_back(event::Usage{anthropic_usage(*usage)});
  } else if (name == "content_block_start") {
    // Repeated here so that a stream that opens with a block and no message_start is still started
    // before its first content; the shared flag keeps the second call from starting it again.
    start_once(started, out);
    const auto* block = member(data, "content_block");
    auto type = block ? string_member(*block, "type") : std::nullopt;
    // Only tool blocks leave state behind. A text or thinking block needs none, as its content is
    // taken from the deltas.
    if (!type) return;
    if (*type == "tool_use") start_tool_block(*block, index_of(data), blocks, input_text);
    else if (*type == "redacted_thinking")
      log::warn(kProvidersLog, "anthropic: redacted_thinking block dropped (not round-tripped)");
  } else if (name == "content_block_delta") {
    const auto* delta = member(data, "delta");
    auto type = delta ? string_member(*delta, "type") : std::nullopt;
    if (!type) return;
    if (*type == "text_delta") {
      push_text<event::TextDelta>(out, *delta, "text", text);
    } else if (*type == "thinking_delta") {
      push_text<event::ThinkingDelta>(out, *delta, "thinking", text);
    } else if (*type == "signature_delta") {
      // No event data is passed for a signature, so the decoded string is used as it stands,
      // without the second reading that text and thinking get.
      push_text<event::ThinkingSignature>(out, *delta, "signature");
    } else if (*type == "input_json_delta") {
      // A piece for an index past the end of the list is dropped, for example index 3 with two
      // entries. A piece that append_tool_arguments turns down becomes an Error event.
      auto index = index_of(data);
      if (auto piece = string_member(*delta, "partial_json"); piece && index < blocks.size())
        if (!append_tool_arguments(blocks, index, *piece)) out.push_back(event::Error{tool_arguments_too_long_error()});
    }
  } else if (name == "content_block_stop") {
    // Stops of text and thinking blocks arrive here as well; they find no entry, or one without an
    // id, and emit nothing. A stop without an index counts as index 0.
    auto index = index_of(data);
    if (index < blocks.size())
      if (auto call = take_tool_call(blocks[index])) out.push_back(std::move(*call));
  } else if (name == "message_delta") {
    if (const auto* usage = member(data, "usage"); usage && usage->is_object())
      out.push_back(event::Usage{anthropic_usage(*usage)});
  } else if (name == "message_stop") {
    out.push_back(event::Done{});
  } else if (name == "error") {
    const auto* error = member(data, "error");
    // The service's message passes through redact_secrets before it enters the event; an error
    // without a message string gets the fixed text.
    auto message = error ? string_member(*error, "message") : std::nullopt;
    out.push_back(service_error_event(message ? redact_secrets(std::string(*message))
                                              : std::string("Unknown Anthropic API error")));
  }
}

ordered_json text_block(const std::string& text) { return ordered_json{{"type", "text"}, {"text", text}}; }

// The key is required, sent as it is stored.
KeyedAccess anthropic_access() {
  // Both operations use this access, so the version header goes out with the model list request as
  // well as with the messages request.
  return {"x-api-key", "", true, {{"anthropic-version", std::string(kAnthropicVersion)}}};
}

}  // namespace

std::unique_ptr<ProviderTransport> new_anthropic_transport(std::shared_ptr<platform::CredentialStore> credentials) {
  return new_http_transport({"anthropic", ProtocolFamily::Anthropic, anthropic_list_models, anthropic_stream_messages},
                            std::move(credentials));
}

ProviderDescriptor describe_anthropic_protocol() {
  return {"anthropic", "Anthropic-Compatible", ProtocolFamily::Anthropic, {AuthMode::DeveloperApiKey}, true, false};
}

// The connection's own base URL, if set, and the default both go to connection_endpoint, so this
// URL and the messages URL are formed by the same rule.
std::string anthropic_models_url(const std::optional<std::string>& base_url) {
  return connection_endpoint(base_url, kAnthropicDefaultBaseUrl, "models");
}

std::string anthropic_messages_url(const std::optional<std::string>& base_url) {
  return connection_endpoint(base_url, kAnthropicDefaultBaseUrl, "messages");
}

// ---------------------------------------------------------------- request body

std::optional<nlohmann::ordered_json> build_anthropic_content_parts(const std::map<std::string, EncodedImage>& images,
                                                                    const records::ContentPart& part) {
  if (const auto* t = std::get_if<TextPart>(&part)) {
    // The service rejects empty text blocks, so empty text yields no block at all.
    if (t->text.empty()) return std::nullopt;
    return text_block(t->text);
  }
  if (const auto* i = std::get_if<ImagePart>(&part)) {
    // The part holds only an id; the encoded bytes are looked up in the request's images. An image
    // without an entry there is left out and the rest of the message is still sent.
    auto it = images.find(i->id);
    if (it == images.end()) return std::nullopt;
    return ordered_json{
        {"type", "image"},
        {"source", {{"type", "base64"}, {"media_type", it->second.media_type}, {"data", it->second.data}}}};
  }
  // Other kinds of part, such as thinking or tool use, have no place in a user message and are
  // left out.
  return std::nullopt;
}

nlohmann::ordered_json build_anthropic_tool_entries(const std::vector<tools::ToolDefinition>& tools) {
  // Starts as an array because a default JSON value is null, which is what an empty tool list
  // would otherwise return.
  ordered_json out = ordered_json::array();
  for (const auto& t : tools)
    out.push_back(ordered_json{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
  return out;
}

// One pass over the history: system messages are lifted out into the top-level "system" list, and
// the others keep their order in "messages".
nlohmann::ordered_json build_anthropic_request_body(const ProviderChatRequest& request) {
  ordered_json system = ordered_json::array();
  ordered_json messages = ordered_json::array();
  for (const auto& m : request.messages) {
    ordered_json blocks = ordered_json::array();
    // The protocol takes tool results in user messages, so this default also covers the Tool case
    // below, which does not set a role.
    std::string_view role = "user";
    switch (m.role) {
      case MessageRole::System: {
        std::string text = joined_texts(records::collect_variant_texts_0(m.content));
        if (!text.empty()) system.push_back(text_block(text));
        // Continues the outer loop, not the switch, so a system message never reaches the push
        // into `messages`.
        continue;
      }
      case MessageRole::User:
        for (const auto& p : m.content)
          if (auto b = build_anthropic_content_parts(request.images, p)) blocks.push_back(std::move(*b));
        break;
      case MessageRole::Assistant:
        role = "assistant";
        for (const auto& p : m.content) {
          if (const auto* t = std::get_if<TextPart>(&p)) {
            if (!t->text.empty()) blocks.push_back(text_block(t->text));
          } else if (const auto* th = std::get_if<ThinkingPart>(&p)) {
            // Thinking goes back only with its signature, which the service checks against the
            // text; unsigned or empty thinking is left out.
            if (th->signature && !th->text.empty())
              blocks.push_back(
                  ordered_json{{"type", "thinking"}, {"thinking", th->text}, {"signature", *th->signature}});
          } else if (const auto* use = std::get_if<ToolUsePart>(&p)) {
            // The id has to equal the tool_use_id of the matching result below, as that is how the
            // service pairs the two.
            blocks.push_back(ordered_json{
                {"type", "tool_use"}, {"id", use->tool_call_id}, {"name", use->tool_name}, {"input", use->arguments}});
          }
        }
        break;
      case MessageRole::Tool:
        for (const auto& p : m.content)
          if (const auto* r = std::get_if<ToolResultPart>(&p))
            blocks.push_back(ordered_json{
                {"type", "tool_result"}, {"tool_use_id", r->tool_call_id}, {"content", compact_json(r->payload)}});
        break;
    }
    // A message whose parts were all left out is dropped whole, for example a user message with
    // one image that was not found, since the service refuses empty content.
    if (blocks.empty()) continue;
    messages.push_back(ordered_json{{"role", role}, {"content", std::move(blocks)}});
  }

  ordered_json body;
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  // The protocol requires max_tokens, so a default is sent when the request has none. The system,
  // tools and temperature fields are left out when unset.
  body["max_tokens"] = request.max_tokens.value_or(kAnthropicDefaultMaxTokens);
  if (!system.empty()) body["system"] = std::move(system);
  if (!request.tools.empty()) body["tools"] = build_anthropic_tool_entries(request.tools);
  if (request.temperature) {
    double t = static_cast<double>(*request.temperature);
    // JSON has no form for NaN or infinity, so such a temperature is written as null.
    body["temperature"] = std::isfinite(t) ? ordered_json(t) : ordered_json(nullptr);
  }
  return body;
}

// ---------------------------------------------------------------- stream parsing

std::vector<ProviderStreamEvent> parse_anthropic_sse_event(std::string_view block, bool& started,
                                                           std::vector<PartialToolCall>& partial_tool_calls) {
  // The name and data below are views that are read until the function returns, so `event` must
  // stay alive as long as they do.
  sse::Event event(block);
  std::string_view name = trim_white_space(event.type());
  std::string_view data = trim_white_space(event.data());
  // An unnamed block that does carry data goes on to be parsed, but matches no branch of
  // handle_event and yields nothing.
  if (name == "ping" || (name.empty() && data.empty())) return {};
  chunk_json::Chunk chunk;
  std::string error;
  // Data that does not parse costs only this one event: it yields an empty list, not an Error, so
  // the stream can go on.
  if (!chunk.parse(data, error)) {
    if (!data.empty())
      log::warn(kProvidersLog, "Failed to parse Anthropic SSE JSON: {} (event: {}, data: {})", error, name, data);
    return {};
  }
  std::optional<std::string_view> input_text;
  // Only a block start carries a whole input, so the raw text is looked up just there, and only
  // when the chunk holds a number such as 1e400, beyond a double's limit of about 1.8e308.
  if (!chunk.out_of_range().empty() && name == "content_block_start")
    input_text = chunk_json::member_text(data, {"content_block", "input"});
  std::vector<ProviderStreamEvent> out;
  handle_event(name, chunk.value(), data, started, partial_tool_calls, out, input_text);
  return out;
}

// Emits in index order the calls whose stop never came. Those already emitted have no id and are
// skipped, so a second flush yields nothing.
std::vector<ProviderStreamEvent> flush_anthropic_tool_blocks(std::vector<PartialToolCall>& partial_tool_calls) {
  std::vector<ProviderStreamEvent> out;
  for (auto& entry : partial_tool_calls)
    if (auto call = take_tool_call(entry)) out.push_back(std::move(*call));
  return out;
}

std::optional<ProviderModel> parse_anthropic_model_entry(const nlohmann::json& entry) {
  const auto* id = json_string(entry, "id");
  // An entry without an id cannot be requested and is skipped; one without a display name shows
  // its id instead.
  if (!id) return std::nullopt;
  const auto* display = json_string(entry, "display_name");
  return ProviderModel{*id, display ? *display : *id, true, true};
}

std::vector<ProviderModel> collect_anthropic_models(const nlohmann::json& body) {
  std::vector<ProviderModel> models;
  // A body without a "data" array gives an empty list, not an error, and one bad entry does not
  // cost the others.
  if (const nlohmann::json* data = json::member(body, "data"); data && data->is_array())
    for (const auto& e : *data)
      if (auto m = parse_anthropic_model_entry(e)) models.push_back(std::move(*m));
  return models;
}

// ---------------------------------------------------------------- operations

Task<ProviderModels> anthropic_list_models(std::shared_ptr<platform::CredentialStore> credentials,
                                           ProviderConnection connection) {
  // Built before the call because `connection` is moved there, and the order in which arguments
  // are evaluated is not fixed.
  auto url = anthropic_models_url(connection.base_url);
  return list_models_via(std::move(credentials), std::move(connection), anthropic_access(), std::move(url),
                         collect_anthropic_models);
}

Task<OpenedStream> anthropic_stream_messages(std::shared_ptr<platform::CredentialStore> credentials,
                                             ProviderConnection connection, ProviderChatRequest request) {
  // The replace handler writes invalid UTF-8 in the history as U+FFFD; the default handler would
  // throw from dump and the request would never be sent.
  auto opened = co_await open_keyed_stream(
      std::move(credentials), connection.secret_ref, anthropic_access(), anthropic_messages_url(connection.base_url),
      build_anthropic_request_body(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The parser runs for the stream's blocks and the lambda supplies the final flush; both work on
  // the same partial call list, and the flush has no use for the started flag.
  co_return decode_sse_stream(
      std::move(*opened), parse_anthropic_sse_event,
      [](bool&, std::vector<PartialToolCall>& blocks) { return flush_anthropic_tool_blocks(blocks); });
}

}  // namespace vexa::assistant::providers
