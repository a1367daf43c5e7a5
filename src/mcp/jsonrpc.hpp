#pragma once
// The JSON-RPC 2.0 message shapes that every MCP and app-server peer of ours speaks: what
// kind of message a value is, and the answers and errors we build. Shared by our MCP
// client, the local MCP endpoint and the Codex app-server connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa::mcp::jsonrpc {

using json = nlohmann::json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// By the members present (a member holding null counts as present): "method" and "id" is
// a request, "method" alone a notification, "id" with "result" or "error" a response.
enum class Kind { Request, Notification, Response, Other };
Kind classify(const json& message);

// The "id" as a 64-bit integer; none when absent or of another type (a string "1" too).
std::optional<std::int64_t> integer_id(const json& message);
// The "method" text; empty when absent or not a string.
std::string method_of(const json& message);
// What breaks JSON-RPC 2.0 in a message's envelope: a "jsonrpc" other than "2.0", a
// "method" that is not a string, or a request whose "id" is neither a string nor an
// integer (null, 1.5, true, an object).
// None for a sound envelope; the text is the message of the -32600 answer.
std::optional<std::string> envelope_error(const json& message);

json error_object(int code, std::string message);  // no "data"
json result_answer(json id, json result);
json error_answer(json id, json error);
json request(json id, std::string_view method, json params);
json notification(std::string_view method, json params);

}  // namespace vexa::mcp::jsonrpc
