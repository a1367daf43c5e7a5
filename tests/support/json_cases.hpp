#pragma once
// Table helpers for record tests: read JSON as a record and answer "ok" or the error text.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace vexa::testing {

// Reads `text` as a parsed value (members sorted, no positions), like a command argument.
template <class T>
std::string read_value(std::string_view text) {
  auto doc = json::parse(text, json::Mode::Value);
  if (!doc) return "unparsable test input: " + doc.error();
  auto r = json::from_node<T>(doc->root);
  return r ? std::string("ok") : r.error();
}

// Reads `text` as JSON text (input order, duplicates refused, positions in messages).
template <class T>
std::string read_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error();
}

// Reads `text` as a value and writes it back compact ("error: ..." when it does not read).
template <class T>
std::string round_trip(std::string_view text) {
  auto doc = json::parse(text, json::Mode::Value);
  if (!doc) return "unparsable test input: " + doc.error();
  auto r = json::from_node<T>(doc->root);
  return r ? json::to_compact(*r) : "error: " + r.error();
}

struct Case {
  const char* json;
  const char* expected;
};

}  // namespace vexa::testing
