#pragma once
// Messages on the channel of an embedded terminal: its output and its end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/codec.hpp"

namespace vexa::commands {

struct TerminalOutput {
  std::string data_b64;  // standard base64 with padding
};
struct TerminalExit {
  std::optional<std::uint32_t> code;  // null when the exit status gave none
};
using TerminalEvent = std::variant<TerminalOutput, TerminalExit>;

std::string serialize_terminal_event(const TerminalEvent& e);
// The output message carrying `bytes` as they came from the terminal (not necessarily
// UTF-8), appended to `out` in one pass, terminal_output_json_size(bytes.size()) bytes:
// terminal output is large and Base64 needs no escaping.
void append_terminal_output_json(std::string& out, std::string_view bytes);
std::size_t terminal_output_json_size(std::size_t bytes);

}  // namespace vexa::commands

namespace vexa::json {

template <>
inline constexpr auto describe<vexa::commands::TerminalOutput> =
    record<vexa::commands::TerminalOutput>("TerminalOutput", req("dataB64", &vexa::commands::TerminalOutput::data_b64));
template <>
inline constexpr auto describe<vexa::commands::TerminalExit> =
    record<vexa::commands::TerminalExit>("TerminalExit", opt("code", &vexa::commands::TerminalExit::code));
template <>
inline constexpr auto describe<vexa::commands::TerminalEvent> = tagged<vexa::commands::TerminalEvent>(
    "TerminalEvent", "type", alt<vexa::commands::TerminalOutput>("output", "Output"),
    alt<vexa::commands::TerminalExit>("exit", "Exit"));

}  // namespace vexa::json
