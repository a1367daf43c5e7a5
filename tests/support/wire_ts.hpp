#pragma once
// TypeScript declarations of the described records: a record is an interface, a plain
// enumeration a union of its names, a tagged enumeration a union of its alternatives.
// What the native side writes is declared as the writer writes it (a member it may leave out
// is optional, one written as null when none is `| null`); what it only reads (a command's
// request) as the reader takes it (a member with a default or none may be left out).
// A record both written and read is declared as written, which the reader always takes.
//
// The templates here only gather, per type, its table (names, members, alternatives) with
// the writer of each member's type; the text is written from those tables in wire_ts.cpp,
// once, whatever the number of types.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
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
  bool begin(std::string_view name, const std::type_info& type);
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
using TsOf = std::string (*)(Declarations&, Dir);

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
using SchemaOf = nlohmann::ordered_json (*)(SchemaDefs&);

namespace detail {

// A record's member as its table says it, with `held`, the writer of what it holds.
template <class Of>
struct Member {
  std::string_view key;
  json::Absent absent;
  json::Emit emit;
  json::Shape shape;  // of the member's own type: Optional where it may hold none
  bool string;        // a std::string
  Of held;
};

template <class F>
using held_t = json::present_t<typename std::remove_cvref_t<F>::Member>;

template <class Of, class F>
constexpr Member<Of> member(const F& f, Of held) {
  using M = typename F::Member;
  return {f.key, f.absent, f.emit, json::shape<M>, std::is_same_v<M, std::string>, held};
}

template <class T>
constexpr auto ts_members() {
  return json::describe<T>.fields.apply([](const auto&... f) {
    return std::array<Member<TsOf>, sizeof...(f)>{member(f, &ts_of<held_t<decltype(f)>>)...};
  });
}
template <class T>
constexpr auto schema_members() {
  return json::describe<T>.fields.apply([](const auto&... f) {
    return std::array<Member<SchemaOf>, sizeof...(f)>{member(f, &schema_of<held_t<decltype(f)>>)...};
  });
}

// An alternative of a tagged enumeration: adjacently tagged, the writer of its payload;
// internally, the writer of its record with the tag it carries.
template <class Of, class Record>
struct Alternative {
  std::string_view tag;
  Of payload = nullptr;
  Record record = nullptr;
};
using TsRecord = std::string (*)(Declarations&, Dir, std::string_view tag_line);
using SchemaRecord = std::string (*)(SchemaDefs&, std::string_view tag_key, std::string_view tag);
using TsAlternative = Alternative<TsOf, TsRecord>;
using SchemaAlternative = Alternative<SchemaOf, SchemaRecord>;

// Written from the tables (wire_ts.cpp).
std::string quoted(std::string_view s);
// A key that is not a plain identifier is quoted.
std::string member_key(std::string_view key);
std::string or_null(std::string type);
std::string array_of(const std::string& element);
std::string tuple_of(const std::string& first, const std::string& second);
std::string write_record(Declarations& out, Dir dir, std::string_view type_name, const std::type_info& type,
                         std::span<const Member<TsOf>> members, std::string_view tag_line);
std::string write_enum(Declarations& out, std::string_view type_name, const std::type_info& type,
                       std::span<const std::string_view> names);
std::string write_tagged(Declarations& out, Dir dir, std::string_view type_name, const std::type_info& type,
                         std::string_view tag_key, json::Tagging tagging, std::span<const TsAlternative> alts);

nlohmann::ordered_json def_ref(std::string_view name);
nlohmann::ordered_json typed(std::string_view type);
nlohmann::ordered_json nullable(nlohmann::ordered_json schema);
nlohmann::ordered_json array_schema(nlohmann::ordered_json items);
nlohmann::ordered_json record_schema(SchemaDefs& out, std::span<const Member<SchemaOf>> members,
                                     std::string_view tag_key, std::string_view tag);
std::string define_record(SchemaDefs& out, std::string_view type_name, const std::type_info& type,
                          std::span<const Member<SchemaOf>> members, std::string_view tag_key, std::string_view tag);
nlohmann::ordered_json define_enum(SchemaDefs& out, std::string_view type_name, const std::type_info& type,
                                   std::span<const std::string_view> names);
nlohmann::ordered_json define_tagged(SchemaDefs& out, std::string_view type_name, const std::type_info& type,
                                     std::string_view tag_key, json::Tagging tagging,
                                     std::span<const SchemaAlternative> alts);

}  // namespace detail

// A record reached as the alternative of an internally tagged enumeration carries its tag,
// as it is written there; the same record written alone would not, so it may be only one.
template <class T>
std::string declare_record(Declarations& out, Dir dir, std::string_view tag_line = {}) {
  static constexpr auto members = detail::ts_members<T>();
  return detail::write_record(out, dir, Name<T>::value, typeid(T), members, tag_line);
}

namespace detail {

template <class T>
nlohmann::ordered_json record_schema(SchemaDefs& out, std::string_view tag_key = {}, std::string_view tag = {}) {
  static constexpr auto members = schema_members<T>();
  return record_schema(out, members, tag_key, tag);
}

template <class T>
std::string define_record(SchemaDefs& out, std::string_view tag_key = {}, std::string_view tag = {}) {
  static constexpr auto members = schema_members<T>();
  return define_record(out, Name<T>::value, typeid(T), members, tag_key, tag);
}

template <class T>
constexpr auto ts_alternatives() {
  constexpr auto& d = json::describe<T>;
  return d.alts.apply([&](const auto&... a) {
    return std::array<TsAlternative, sizeof...(a)>{[&] {
      using A = typename std::remove_cvref_t<decltype(a)>::Type;
      if constexpr (d.tagging == json::Tagging::Adjacent) return TsAlternative{a.tag, &ts_of<A>, nullptr};
      else return TsAlternative{a.tag, nullptr, &declare_record<A>};
    }()...};
  });
}
template <class T>
constexpr auto schema_alternatives() {
  constexpr auto& d = json::describe<T>;
  return d.alts.apply([&](const auto&... a) {
    return std::array<SchemaAlternative, sizeof...(a)>{[&] {
      using A = typename std::remove_cvref_t<decltype(a)>::Type;
      if constexpr (d.tagging == json::Tagging::Adjacent) return SchemaAlternative{a.tag, &schema_of<A>, nullptr};
      else return SchemaAlternative{a.tag, nullptr, &define_record<A>};
    }()...};
  });
}

}  // namespace detail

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
    return detail::or_null(ts_of<typename T::value_type>(out, dir));
  } else if constexpr (kind == json::Shape::Array) {
    return detail::array_of(ts_of<typename T::value_type>(out, dir));
  } else if constexpr (kind == json::Shape::Pair) {
    const std::string first = ts_of<typename T::first_type>(out, dir);
    return detail::tuple_of(first, ts_of<typename T::second_type>(out, dir));
  } else if constexpr (kind == json::Shape::Record) {
    return declare_record<T>(out, dir);
  } else if constexpr (kind == json::Shape::Enumeration) {
    return detail::write_enum(out, Name<T>::value, typeid(T), json::describe<T>.names);
  } else if constexpr (kind == json::Shape::Tagged) {
    static constexpr auto alts = detail::ts_alternatives<T>();
    constexpr auto& d = json::describe<T>;
    return detail::write_tagged(out, dir, Name<T>::value, typeid(T), d.tag_key, d.tagging, alts);
  } else {
    static_assert(sizeof(T) == 0, "no TypeScript for this type: add an Override");
    return {};
  }
}

template <class T>
nlohmann::ordered_json schema_of(SchemaDefs& out) {
  constexpr json::Shape kind = json::shape<T>;
  if constexpr (json::is_scalar(kind)) {
    return detail::typed(json::schema_type(kind));
  } else if constexpr (kind == json::Shape::Any) {
    return nlohmann::ordered_json::object();
  } else if constexpr (kind == json::Shape::Optional) {
    return detail::nullable(schema_of<typename T::value_type>(out));
  } else if constexpr (kind == json::Shape::Array) {
    return detail::array_schema(schema_of<typename T::value_type>(out));
  } else if constexpr (kind == json::Shape::Record) {
    return detail::def_ref(detail::define_record<T>(out));
  } else if constexpr (kind == json::Shape::Enumeration) {
    return detail::define_enum(out, Name<T>::value, typeid(T), json::describe<T>.names);
  } else if constexpr (kind == json::Shape::Tagged) {
    static constexpr auto alts = detail::schema_alternatives<T>();
    constexpr auto& d = json::describe<T>;
    return detail::define_tagged(out, Name<T>::value, typeid(T), d.tag_key, d.tagging, alts);
  } else {
    static_assert(sizeof(T) == 0, "no JSON Schema for this type");
    return {};
  }
}

}  // namespace vexa::wire_ts
