// The input schema a record's table writes, in both forms of its optional members.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/schema.hpp"

namespace vexa::json {
namespace schema_test {
namespace {

// The one-byte underlying type does not reach the schema: the values are written as the strings in
// the table below, in the same order as the enumerators.
enum class Shade : std::uint8_t { Light, Dark };

struct Swatch {
  std::string name;
  std::optional<Shade> shade;
};

// Has one member for each way of being left out: `columns` has a default of its own, `locked`
// falls back to false, and `swatches` and `offset` may be empty.
struct Palette {
  std::string title;
  std::optional<std::vector<Swatch>> swatches;
  std::uint32_t columns = 4;
  bool locked = false;
  std::optional<std::int64_t> offset;
};

}  // namespace
}  // namespace schema_test

template <>
inline constexpr auto describe<schema_test::Shade> = enumeration<schema_test::Shade>("Shade", {"light", "dark"});
template <>
inline constexpr auto describe<schema_test::Swatch> = closed_record<schema_test::Swatch>(
    "Swatch", req("name", &schema_test::Swatch::name), opt("shade", &schema_test::Swatch::shade));
// The function given for `columns` supplies the schema's default of 4 and has to agree with the
// initialiser in the struct. `locked` has no such function, so its default is the
// value-initialised false. The bounds become `minimum` and `maximum`.
template <>
inline constexpr auto describe<schema_test::Palette> = record<schema_test::Palette>(
    "Palette", req("title", &schema_test::Palette::title).described("Shown above the swatches"),
    opt("swatches", &schema_test::Palette::swatches),
    def(
        "columns", &schema_test::Palette::columns, +[](std::uint32_t& v) { v = 4; })
        .at_least(1)
        .at_most(12),
    def("locked", &schema_test::Palette::locked), opt("offset", &schema_test::Palette::offset).at_least(0));

namespace schema_test {
namespace {

TEST(InputSchema, WrittenFromTheTableInBothForms) {
  // Keys are expected in alphabetical order at each level, not in table order, and only `title` is
  // required. Although Palette is a plain record, its schema still says that additional properties
  // are not allowed. The second form reaches nested records too: `shade` inside `swatches` gains a
  // null type, a null default and a null among its enumerated values.
  EXPECT_EQ(
      to_compact(input_schema<Palette>()),
      R"({"additionalProperties":false,"properties":{"columns":{"maximum":12,"minimum":1,"type":"integer"},)"
      R"("locked":{"type":"boolean"},"offset":{"minimum":0,"type":"integer"},)"
      R"("swatches":{"items":{"additionalProperties":false,"properties":{"name":{"type":"string"},)"
      R"("shade":{"enum":["light","dark"],"type":"string"}},"required":["name"],"type":"object"},"type":"array"},)"
      R"("title":{"description":"Shown above the swatches","type":"string"}},"required":["title"],"type":"object"})");
  // Null is said for the optional members, and each member that may be left out says its
  // default: null, the value its table makes, or a value-initialised one.
  EXPECT_EQ(
      to_compact(input_schema<Palette, Optionals::OmittedOrNull>()),
      R"({"additionalProperties":false,"properties":{"columns":{"default":4,"maximum":12,"minimum":1,"type":"integer"},)"
      R"("locked":{"default":false,"type":"boolean"},"offset":{"default":null,"minimum":0,"type":["integer","null"]},)"
      R"("swatches":{"default":null,"items":{"additionalProperties":false,"properties":{"name":{"type":"string"},)"
      R"("shade":{"default":null,"enum":["light","dark",null],"type":["string","null"]}},"required":["name"],)"
      R"("type":"object"},"type":["array","null"]},)"
      R"("title":{"description":"Shown above the swatches","type":"string"}},"required":["title"],"type":"object"})");
}

}  // namespace
}  // namespace schema_test
}  // namespace vexa::json
