#pragma once
// What a command is to the dispatcher (startup/dispatcher.hpp): the call it gets, the outcome
// it answers, the readers of its arguments and its row in the table.
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/event_sink.hpp"
#include "util/result.hpp"

namespace boost::asio {
template <class T, class Executor>
class awaitable;
class any_io_executor;
}  // namespace boost::asio

namespace vexa {

struct AppState;

// What a command answers: the result as JSON text, or the error as a JSON value
// (normally a string holding the message text) and its kind, which the page decides on.
struct CommandOutcome {
  bool ok = true;
  std::string json = "null";
  ErrorKind error_kind = ErrorKind::Other;
};

CommandOutcome ok_json(std::string json);
CommandOutcome ok_null();
CommandOutcome error_text(std::string_view text);
CommandOutcome error_of(const Error& error);

template <class T, class E>
CommandOutcome answer(const std::expected<T, E>& r) {
  if (!r) {
    if constexpr (std::is_same_v<E, Error>) return error_of(r.error());
    else return error_text(r.error());
  }
  if constexpr (std::is_void_v<T>) return ok_null();
  else return ok_json(json::to_compact(*r));
}

// What a command reads and answers, as its handler tells it instead of running: the page's
// wire types are printed from it (tests/support/wire_types_main.cpp).
struct CommandArgWire {
  std::string_view key;
  bool required = true;
  const std::type_info* type = nullptr;  // the value read (inside the optional); null for a channel
};
struct CommandWire {
  std::vector<CommandArgWire> args;
  // The value answered: `void` for nothing (null), none when the body writes its own JSON.
  const std::type_info* result = nullptr;
  bool told = false;
};

// One call: the command name, its parsed arguments and the application state.
struct CommandCall {
  std::string_view name;
  const json::Node& args;      // value mode; an object, or null when the call had no JSON
  bool bytes_payload = false;  // the call's body was not JSON
  AppState& state;
  CommandWire* wire = nullptr;  // set: the handler only says what it reads and answers
};

// Thrown by the argument readers; the dispatcher answers its text.
struct CommandError {
  std::string text;
};

[[noreturn]] void throw_arg_error(const CommandCall& c, std::string_view key, std::string_view cause);
// The member of `key`, or null when it is missing (after the payload check).
const json::Node* arg_node(const CommandCall& c, std::string_view key);

template <class T>
T read_arg_node(const CommandCall& c, std::string_view key, const json::Node& n, const char* int_name) {
  json::Ctx ctx{json::Mode::Value};
  ctx.int_name = int_name;
  T out{};
  try {
    json::Codec<T>::read(n, ctx, out);
  } catch (const json::ReadError& e) {
    throw_arg_error(c, key, e.message);
  }
  return out;
}

// A required argument: missing → "command {name} missing required key {key}".
template <class T>
T arg(const CommandCall& c, std::string_view key, const char* int_name = nullptr) {
  const json::Node* n = arg_node(c, key);
  if (!n) throw_arg_error(c, key, "command " + std::string(c.name) + " missing required key " + std::string(key));
  return read_arg_node<T>(c, key, *n, int_name);
}

// An optional argument: absent or null → none.
template <class T>
std::optional<T> opt_arg(const CommandCall& c, std::string_view key, const char* int_name = nullptr) {
  const json::Node* n = arg_node(c, key);
  if (!n || n->is_null()) return std::nullopt;
  return read_arg_node<T>(c, key, *n, int_name);
}

// A per-call channel passed as {"__channel": "<id>"}.
Channel channel_arg(const CommandCall& c, std::string_view key);

using SyncHandler = CommandOutcome (*)(CommandCall&);
using AsyncHandler = boost::asio::awaitable<CommandOutcome, boost::asio::any_io_executor> (*)(CommandCall&);

struct CommandSpec {
  std::string_view name;
  bool sync;
  SyncHandler sync_handler;    // sync commands (run off the I/O threads)
  AsyncHandler async_handler;  // async commands
};

}  // namespace vexa
