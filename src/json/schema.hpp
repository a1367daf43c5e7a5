#pragma once
// The JSON Schema of a described record, written from its `describe<T>` table: a member's
// type from its C++ type, its name in `required` when the table requires it, and what the
// table says only for schemas (`.described`, `.at_least`, `.at_most`). Every object refuses
// members it does not list, whether or not its reader does.
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/shape.hpp"

namespace vexa::json {

// How a schema states the members a record can go without.
enum class Optionals : std::uint8_t {
  Omitted,        // left out only: null is refused and no default is said
  OmittedOrNull,  // left out, or null where the member is optional; each says its "default"
};

namespace schema_detail {

template <class T>
nlohmann::json of_type(Optionals form);

template <class T, class... F>
nlohmann::json of_record(const RecordDesc<T, F...>& d, Optionals form) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  auto one = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    nlohmann::json member = of_type<present_t<M>>(form);
    if (!f.description.empty()) member["description"] = f.description;
    if (f.minimum) member["minimum"] = *f.minimum;
    if (f.maximum) member["maximum"] = *f.maximum;
    if (f.absent == Absent::Required) required.push_back(f.key);
    if (form == Optionals::OmittedOrNull && f.absent == Absent::None) {
      member["type"] = nlohmann::json::array({member["type"], "null"});
      if (member.contains("enum")) member["enum"].push_back(nullptr);
      member["default"] = nullptr;
    } else if (form == Optionals::OmittedOrNull && f.absent == Absent::Default) {
      M fallback{};
      if (f.make_default) f.make_default(fallback);
      member["default"] = to_json(fallback);
    }
    properties[std::string(f.key)] = std::move(member);
  };
  (void)one;
  d.fields.apply([&](const auto&... f) { (one(f), ...); });
  nlohmann::json schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

template <class T>
nlohmann::json of_type(Optionals form) {
  constexpr Shape kind = shape<T>;
  if constexpr (is_scalar(kind)) {
    return {{"type", schema_type(kind)}};
  } else if constexpr (kind == Shape::Array) {
    return {{"type", "array"}, {"items", of_type<typename T::value_type>(form)}};
  } else if constexpr (kind == Shape::Enumeration) {
    nlohmann::json names = nlohmann::json::array();
    for (auto name : describe<T>.names) names.push_back(name);
    return {{"type", "string"}, {"enum", std::move(names)}};
  } else if constexpr (kind == Shape::Record) {
    return of_record(describe<T>, form);
  } else {
    static_assert(false, "no input schema for this member type");
  }
}

}  // namespace schema_detail

// The schema of record T (no "$schema" and no "title").
template <class T, Optionals form = Optionals::Omitted>
nlohmann::json input_schema() {
  static_assert(shape<T> == Shape::Record, "an input schema is a record's");
  return schema_detail::of_record(describe<T>, form);
}

}  // namespace vexa::json
