#pragma once
// Short names for table-driven record tests: "ok" or the reader's message, and the
// compact form a value reads back to.
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "support/json_cases.hpp"

namespace vexa::testing {

// As a parsed value (members sorted, no positions), like a command argument.
template <class T>
std::string read_value(std::string_view text) {
  return from_value_message<T>(text);
}

// As JSON text (input order, duplicates refused, positions in messages).
template <class T>
std::string read_text(std::string_view text) {
  return from_text_message<T>(text);
}

// Read as a value and written back compact ("error: ..." when it does not read).
template <class T>
std::string round_trip(std::string_view text) {
  auto doc = json::parse(text, json::Mode::Value);
  if (!doc) return "parse: " + doc.error().text;
  auto r = json::from_node<T>(doc->root);
  return r ? json::to_compact(*r) : "error: " + r.error().text;
}

}  // namespace vexa::testing
