#pragma once
// Helpers for table-driven record tests: a read gives "ok" or the reader's message.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace vexa::testing {

// Reads T from JSON text (configuration files, columns): messages carry positions.
template <class T>
std::string from_text_message(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().text;
}

// Reads T from a parsed value (command arguments, tool parameters).
template <class T>
std::string from_value_message(std::string_view text) {
  auto doc = json::parse(text, json::Mode::Value);
  if (!doc) return "parse: " + doc.error().text;
  auto r = json::from_node<T>(doc->root);
  return r ? std::string("ok") : r.error().text;
}

template <class T>
T value_of(std::string_view text) {
  auto doc = json::parse(text, json::Mode::Value);
  if (!doc) throw std::runtime_error(doc.error().text);
  auto r = json::from_node<T>(doc->root);
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(*r);
}

template <class T>
T text_of(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(*r);
}

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(VEXA_SOURCE_DIR) / "tests" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Case {
  const char* json;
  const char* expected;
};

}  // namespace vexa::testing
