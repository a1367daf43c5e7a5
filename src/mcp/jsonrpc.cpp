/*
 * Sorts JSON-RPC 2.0 messages into kinds, reads their id and method, checks their envelope and
 * builds outgoing messages. The readers accept a non-object value and answer Other, none or empty
 * text for it. The builders take their json arguments by value and move them into the new object.
 * Nothing here keeps state.
 */
#include "mcp/jsonrpc.hpp"

namespace vexa::mcp::jsonrpc {

Kind classify(const json& message) {
  if (!message.is_object()) return Kind::Other;
  bool method = message.contains("method");
  bool id = message.contains("id");
  if (method) return id ? Kind::Request : Kind::Notification;
  if (id && (message.contains("result") || message.contains("error"))) return Kind::Response;
  return Kind::Other;
}

std::optional<std::int64_t> integer_id(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  // True for signed and unsigned JSON integers, while 1.0 is a float in nlohmann::json and so
  // gives none.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string method_of(const json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("method");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> envelope_error(const json& message) {
  // On a value that is not an object, find returns end(), so an array or a number gets the
  // "jsonrpc" error.
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return "Invalid Request: jsonrpc must be \"2.0\"";
  if (auto method = message.find("method"); method != message.end() && !method->is_string())
    return "Invalid Request: method must be a string";
  if (classify(message) == Kind::Request) {
    // operator[] on a const json needs the key to exist, which Kind::Request has just established.
    const json& id = message["id"];
    if (!id.is_string() && !id.is_number_integer()) return "Invalid Request: id must be a string or an integer";
  }
  return std::nullopt;
}

json error_object(int code, std::string message) { return json{{"code", code}, {"message", std::move(message)}}; }

json result_answer(json id, json result) {
  return json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json error_answer(json id, json error) {
  return json{{"error", std::move(error)}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

json request(json id, std::string_view method, json params) {
  return json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

json notification(std::string_view method, json params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

}  // namespace vexa::mcp::jsonrpc
