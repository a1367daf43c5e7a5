#pragma once
// TypeScript declarations of the described records, as the record engine writes them: a
// record is an interface, a plain enumeration a union of its names, a tagged enumeration a
// union of its alternatives. A member the writer may leave out is optional; one written as
// null when none is `| null`.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

namespace vexa::wire_ts {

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
std::string ts_of(Declarations& out);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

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
std::string member_line(Declarations& out, const FieldT& f) {
  using M = typename FieldT::Member;
  bool optional = f.emit != json::Emit::Always;
  std::string type;
  if constexpr (is_optional<M>::value) {
    type = ts_of<typename M::value_type>(out);
    if (f.emit == json::Emit::Always) type += " | null";
  } else {
    type = ts_of<M>(out);
  }
  return "  " + member_key(f.key) + (optional ? "?: " : ": ") + type + ";\n";
}

template <class T>
std::string record_body(Declarations& out, std::string_view tag_line) {
  std::string body = "{\n";
  if (!tag_line.empty()) body += "  " + std::string(tag_line) + ";\n";
  std::apply([&](const auto&... f) { ((body += member_line(out, f)), ...); }, json::describe<T>.fields);
  return body + "}";
}

}  // namespace detail

// A record reached as the alternative of an internally tagged enumeration carries its tag,
// as it is written there; the same record written alone would not, so it may be only one.
template <class T>
std::string declare_record(Declarations& out, std::string_view tag_line = {}) {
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
  out.add(name, "export interface " + name + " " + detail::record_body<T>(out, tag_line));
  return name;
}

template <class T>
std::string ts_of(Declarations& out) {
  if constexpr (requires { Override<T>::ts(out); }) {
    return Override<T>::ts(out);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "JsonValue";
  } else if constexpr (detail::is_optional<T>::value) {
    return ts_of<typename T::value_type>(out) + " | null";
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::array_of(ts_of<typename T::value_type>(out));
  } else if constexpr (detail::is_pair<T>::value) {
    return "[" + ts_of<typename T::first_type>(out) + ", " + ts_of<typename T::second_type>(out) + "]";
  } else if constexpr (json::is_described<T> && json::is_record_desc<json::desc_t<T>>::value) {
    return declare_record<T>(out);
  } else if constexpr (json::is_described<T> && json::is_enum_desc<json::desc_t<T>>::value) {
    constexpr auto& d = json::describe<T>;
    const std::string name(Name<T>::value);
    if (out.begin<T>(name)) {
      std::string text;
      for (auto n : d.names) text += (text.empty() ? "" : " | ") + detail::quoted(n);
      out.add(name, "export type " + name + " = " + text + ";");
    }
    return name;
  } else if constexpr (json::is_described<T> && json::is_tagged_desc<json::desc_t<T>>::value) {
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
              if (d.tagging == json::Tagging::Adjacent) line = "{ " + tag + "; payload: " + ts_of<A>(out) + " }";
              else line = declare_record<A>(out, tag);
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
