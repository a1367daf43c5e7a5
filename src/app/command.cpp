#include "app/command.hpp"

#include "app/app_state.hpp"

namespace vexa {

CommandOutcome ok_json(std::string json) { return CommandOutcome{true, std::move(json)}; }
CommandOutcome ok_null() { return CommandOutcome{true, "null"}; }
CommandOutcome error_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return CommandOutcome{false, std::move(out)};
}
CommandOutcome error_of(const Error& error) {
  CommandOutcome out = error_text(error.text);
  out.error_kind = error.kind;
  return out;
}

void throw_arg_error(const CommandCall& c, std::string_view key, std::string_view cause) {
  throw CommandError{"invalid args `" + std::string(key) + "` for command `" + std::string(c.name) +
                     "`: " + std::string(cause)};
}

const json::Node* arg_node(const CommandCall& c, std::string_view key) {
  if (c.bytes_payload)
    throw_arg_error(c, key,
                    "command " + std::string(c.name) + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload");
  if (!c.args.is_object()) return nullptr;
  return c.args.find(key);
}

Channel channel_arg(const CommandCall& c, std::string_view key) {
  const json::Node* n = arg_node(c, key);
  if (!n) throw_arg_error(c, key, "command " + std::string(c.name) + " missing required key " + std::string(key));
  const json::Node* id = n->is_object() ? n->find("__channel") : nullptr;
  if (!id || !id->is_string() || id->s.empty()) {
    json::Ctx ctx{json::Mode::Value};
    throw_arg_error(c, key, "invalid type: " + json::unexpected(*n, ctx) + ", expected a channel");
  }
  return Channel(c.state.events, id->s);
}

}  // namespace vexa
