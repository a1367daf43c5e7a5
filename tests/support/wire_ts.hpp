#pragma once
// TypeScript declarations of the described records: a record is an interface, a plain
// enumeration a union of its names, a tagged enumeration a union of its alternatives.
// What the native side writes is declared as the writer writes it (a member it may leave out
// is optional, one written as null when none is `| null`); what it only reads (a command's
// request) as the reader takes it (a member with a default or none may be left out).
// A record both written and read is declared as written, which the reader always takes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/shape.hpp"

namespace vexa::wire_ts {

enum class Dir : std::uint8_t { Write, Read };

// The declarations met so far, in the order they were finished.
struct Declarations {
  std::vector<std::pair<std::string, std::string>> decls;  // name → declaration text
  std::map<std::string, std::string> tagged_alts;          // record name → the tag member it carries
  std::map<std::string, const std::type_info*> started;    // name → the C++ type it declares

  // Whether `name` is new; a name two C++ types take is an error (give one a `Name`).
  template <class T>
  bool begin(std::string_view name) {
    auto [at, fresh] = started.emplace(std::string(name), &typeid(T));
    if (!fresh && *at->second != typeid(T)) {
      std::fprintf(stderr, "two records are named %s: give one a wire_ts::Name\n", at->first.c_str());
      std::exit(1);
    }
    return fresh;
  }
  void add(std::string_view name, std::string text) { decls.emplace_back(std::string(name), std::move(text)); }
};

// Types whose codec is written by hand name their TypeScript here.
template <class T>
struct Override;

// The TypeScript name of a described type, where its own name is taken by another.
template <class T>
struct Name {
  static constexpr std::string_view value = json::describe<T>.name;
};

template <class T>
std::string ts_of(Declarations& out, Dir dir = Dir::Write);

namespace detail {

inline std::string quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

inline std::string array_of(const std::string& element) {
  if (element.find_first_of("|&") != std::string::npos) return "(" + element + ")[]";
  return element + "[]";
}

// A key that is not a plain identifier is quoted.
inline std::string member_key(std::string_view key) {
  bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  for (char ch : key)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$')) plain = false;
  return plain ? std::string(key) : quoted(key);
}

template <class FieldT>
std::string member_line(Declarations& out, Dir dir, const FieldT& f) {
  using M = typename FieldT::Member;
  const bool read = dir == Dir::Read;
  bool optional = read ? f.absent != json::Absent::Required : f.emit != json::Emit::Always;
  std::string type = ts_of<json::present_t<M>>(out, dir);
  if (json::is_optional<M>::value && (read || f.emit == json::Emit::Always)) type += " | null";
  return "  " + member_key(f.key) + (optional ? "?: " : ": ") + type + ";\n";
}

template <class T>
std::string record_body(Declarations& out, Dir dir, std::string_view tag_line) {
  std::string body = "{\n";
  if (!tag_line.empty()) body += "  " + std::string(tag_line) + ";\n";
  std::apply([&](const auto&... f) { ((body += member_line(out, dir, f)), ...); }, json::describe<T>.fields);
  return body + "}";
}

}  // namespace detail

// A record reached as the alternative of an internally tagged enumeration carries its tag,
// as it is written there; the same record written alone would not, so it may be only one.
template <class T>
std::string declare_record(Declarations& out, Dir dir, std::string_view tag_line = {}) {
  const std::string name(Name<T>::value);
  auto seen = out.tagged_alts.find(name);
  if (!out.begin<T>(name)) {
    if ((seen == out.tagged_alts.end() ? std::string() : seen->second) != tag_line) {
      std::fprintf(stderr, "%s is written both with and without a tag\n", name.c_str());
      std::exit(1);
    }
    return name;
  }
  out.tagged_alts[name] = std::string(tag_line);
  out.add(name, "export interface " + name + " " + detail::record_body<T>(out, dir, tag_line));
  return name;
}

template <class T>
std::string ts_of(Declarations& out, Dir dir) {
  constexpr json::Shape kind = json::shape<T>;
  if constexpr (requires { Override<T>::ts(out); }) {
    return Override<T>::ts(out);
  } else if constexpr (kind == json::Shape::String) {
    return "string";
  } else if constexpr (kind == json::Shape::Boolean) {
    return "boolean";
  } else if constexpr (kind == json::Shape::Integer || kind == json::Shape::Number) {
    return "number";
  } else if constexpr (kind == json::Shape::Any) {
    return "JsonValue";
  } else if constexpr (kind == json::Shape::Optional) {
    return ts_of<typename T::value_type>(out, dir) + " | null";
  } else if constexpr (kind == json::Shape::Array) {
    return detail::array_of(ts_of<typename T::value_type>(out, dir));
  } else if constexpr (kind == json::Shape::Pair) {
    return "[" + ts_of<typename T::first_type>(out, dir) + ", " + ts_of<typename T::second_type>(out, dir) + "]";
  } else if constexpr (kind == json::Shape::Record) {
    return declare_record<T>(out, dir);
  } else if constexpr (kind == json::Shape::Enumeration) {
    constexpr auto& d = json::describe<T>;
    const std::string name(Name<T>::value);
    if (out.begin<T>(name)) {
      std::string text;
      for (auto n : d.names) text += (text.empty() ? "" : " | ") + detail::quoted(n);
      out.add(name, "export type " + name + " = " + text + ";");
    }
    return name;
  } else if constexpr (kind == json::Shape::Tagged) {
    constexpr auto& d = json::describe<T>;
    const std::string name(Name<T>::value);
    if (out.begin<T>(name)) {
      std::string text;
      std::apply(
          [&](const auto&... a) {
            auto one = [&](const auto& alt) {
              using A = typename std::remove_cvref_t<decltype(alt)>::Type;
              const std::string tag = detail::member_key(d.tag_key) + ": " + detail::quoted(alt.tag);
              std::string line;
              if (d.tagging == json::Tagging::Adjacent) line = "{ " + tag + "; payload: " + ts_of<A>(out, dir) + " }";
              else line = declare_record<A>(out, dir, tag);
              text += "\n  | " + line;
            };
            (one(a), ...);
          },
          d.alts);
      out.add(name, "export type " + name + " =" + text + ";");
    }
    return name;
  } else {
    static_assert(sizeof(T) == 0, "no TypeScript for this type: add an Override");
    return {};
  }
}

}  // namespace vexa::wire_ts

namespace vexa::wire_ts {

// The JSON Schemas (draft 2020-12) of what the native side writes, after the same rules:
// a member left out when none or empty is not required, and when present it is not null or
// empty; records, enumerations and tagged enumerations are `$defs` of `urn:vexa:records`.
struct SchemaDefs {
  nlohmann::ordered_json defs = nlohmann::ordered_json::object();
  std::map<std::string, std::string> tagged_alts;  // record name → the tag it carries
  std::map<std::string, const std::type_info*> started;
};

template <class T>
nlohmann::ordered_json schema_of(SchemaDefs& out);

namespace detail {

inline nlohmann::ordered_json ref(std::string_view name) {
  return {{"$ref", "urn:vexa:records#/$defs/" + std::string(name)}};
}

template <class T>
bool begin_def(SchemaDefs& out, const std::string& name) {
  auto [at, fresh] = out.started.emplace(name, &typeid(T));
  if (!fresh && *at->second != typeid(T)) {
    std::fprintf(stderr, "two records are named %s: give one a wire_ts::Name\n", name.c_str());
    std::exit(1);
  }
  return fresh;
}

template <class T>
nlohmann::ordered_json record_schema(SchemaDefs& out, std::string_view tag_key = {}, std::string_view tag = {}) {
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  if (!tag_key.empty()) {
    required.push_back(tag_key);
    props[std::string(tag_key)] = {{"const", tag}};
  }
  auto one = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    nlohmann::ordered_json s = schema_of<json::present_t<M>>(out);
    if (json::is_optional<M>::value && f.emit == json::Emit::Always) s = {{"anyOf", {s, {{"type", "null"}}}}};
    if (f.emit == json::Emit::SkipEmpty) {
      if constexpr (json::is_vector<M>::value) s["minItems"] = 1;
      else if constexpr (std::is_same_v<M, std::string>) s["minLength"] = 1;
    } else if (f.emit == json::Emit::SkipFalse) {
      s["const"] = true;
    }
    if (f.emit == json::Emit::Always) required.push_back(f.key);
    props[std::string(f.key)] = s;
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, json::describe<T>.fields);
  return {{"type", "object"}, {"additionalProperties", false}, {"required", required}, {"properties", props}};
}

template <class T>
std::string define_record(SchemaDefs& out, std::string_view tag_key = {}, std::string_view tag = {}) {
  const std::string name(Name<T>::value);
  const std::string tag_line = tag_key.empty() ? "" : std::string(tag_key) + "=" + std::string(tag);
  if (!begin_def<T>(out, name)) {
    auto seen = out.tagged_alts.find(name);
    if ((seen == out.tagged_alts.end() ? std::string() : seen->second) != tag_line) {
      std::fprintf(stderr, "%s is written both with and without a tag\n", name.c_str());
      std::exit(1);
    }
    return name;
  }
  out.tagged_alts[name] = tag_line;
  out.defs[name] = nullptr;  // its place, in the order first met
  out.defs[name] = record_schema<T>(out, tag_key, tag);
  return name;
}

}  // namespace detail

template <class T>
nlohmann::ordered_json schema_of(SchemaDefs& out) {
  constexpr json::Shape kind = json::shape<T>;
  if constexpr (json::is_scalar(kind)) {
    return {{"type", json::schema_type(kind)}};
  } else if constexpr (kind == json::Shape::Any) {
    return nlohmann::ordered_json::object();
  } else if constexpr (kind == json::Shape::Optional) {
    return {{"anyOf", {schema_of<typename T::value_type>(out), {{"type", "null"}}}}};
  } else if constexpr (kind == json::Shape::Array) {
    return {{"type", "array"}, {"items", schema_of<typename T::value_type>(out)}};
  } else if constexpr (kind == json::Shape::Record) {
    return detail::ref(detail::define_record<T>(out));
  } else if constexpr (kind == json::Shape::Enumeration) {
    constexpr auto& d = json::describe<T>;
    const std::string name(Name<T>::value);
    if (detail::begin_def<T>(out, name)) {
      nlohmann::ordered_json names = nlohmann::ordered_json::array();
      for (auto n : d.names) names.push_back(n);
      out.defs[name] = {{"type", "string"}, {"enum", names}};
    }
    return detail::ref(name);
  } else if constexpr (kind == json::Shape::Tagged) {
    constexpr auto& d = json::describe<T>;
    const std::string name(Name<T>::value);
    if (detail::begin_def<T>(out, name)) {
      out.defs[name] = nullptr;
      nlohmann::ordered_json alts = nlohmann::ordered_json::array();
      std::apply(
          [&](const auto&... a) {
            auto one = [&](const auto& alt) {
              using A = typename std::remove_cvref_t<decltype(alt)>::Type;
              if (d.tagging == json::Tagging::Adjacent) {
                alts.push_back({{"type", "object"},
                                {"additionalProperties", false},
                                {"required", {"type", "payload"}},
                                {"properties", {{"type", {{"const", alt.tag}}}, {"payload", schema_of<A>(out)}}}});
              } else {
                alts.push_back(detail::ref(detail::define_record<A>(out, d.tag_key, alt.tag)));
              }
            };
            (one(a), ...);
          },
          d.alts);
      out.defs[name] = {{"type", "object"}, {"oneOf", alts}};
    }
    return detail::ref(name);
  } else {
    static_assert(sizeof(T) == 0, "no JSON Schema for this type");
    return {};
  }
}

}  // namespace vexa::wire_ts
