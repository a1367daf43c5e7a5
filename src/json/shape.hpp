#pragma once
// What JSON a member's C++ type is written as: the one ladder that the writers of input
// schemas, wire types and wire schemas climb, each writing its own form of every kind it
// takes (and refusing the others at compile time).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"

namespace vexa::json {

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

// A member's type without its std::optional: what it holds when it is there.
template <class T>
struct present {
  using type = T;
};
template <class T>
struct present<std::optional<T>> {
  using type = T;
};
template <class T>
using present_t = typename present<T>::type;

enum class Shape : std::uint8_t {
  String,       // std::string, std::filesystem::path
  Boolean,      // bool
  Integer,      // the other integral types
  Number,       // floating point
  Any,          // nlohmann::json: whatever JSON it holds
  Optional,     // std::optional<V>: V, or null
  Array,        // std::vector<V>
  Pair,         // std::pair<A, B>: [A, B]
  Record,       // a described record: an object
  Enumeration,  // a described plain enumeration: one of its names
  Tagged,       // a described tagged enumeration: one of its alternatives
  None,         // none of these
};

template <class T>
consteval Shape shape_of() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) return Shape::String;
  else if constexpr (std::is_same_v<T, bool>) return Shape::Boolean;
  else if constexpr (std::is_integral_v<T>) return Shape::Integer;
  else if constexpr (std::is_floating_point_v<T>) return Shape::Number;
  else if constexpr (std::is_same_v<T, nlohmann::json>) return Shape::Any;
  else if constexpr (is_optional<T>::value) return Shape::Optional;
  else if constexpr (is_vector<T>::value) return Shape::Array;
  else if constexpr (is_pair<T>::value) return Shape::Pair;
  else if constexpr (!is_described<T>) return Shape::None;
  else if constexpr (is_record_desc<desc_t<T>>::value) return Shape::Record;
  else if constexpr (is_enum_desc<desc_t<T>>::value) return Shape::Enumeration;
  else if constexpr (is_tagged_desc<desc_t<T>>::value) return Shape::Tagged;
  else return Shape::None;
}

template <class T>
inline constexpr Shape shape = shape_of<T>();

// The kinds a JSON Schema states with its "type" alone, and that type.
constexpr bool is_scalar(Shape s) {
  return s == Shape::String || s == Shape::Boolean || s == Shape::Integer || s == Shape::Number;
}
constexpr std::string_view schema_type(Shape s) {
  switch (s) {
    case Shape::String: return "string";
    case Shape::Boolean: return "boolean";
    case Shape::Integer: return "integer";
    case Shape::Number: return "number";
    default: return {};
  }
}

}  // namespace vexa::json
