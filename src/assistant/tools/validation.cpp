// Without this valijson aborts the process on a schema it cannot compile.
#define VALIJSON_USE_EXCEPTIONS 1

#include "assistant/tools/validation.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "assistant/tools/catalogue.hpp"
#include "json/writer.hpp"
#include "util/log.hpp"

namespace vexa::assistant::tools {

// Checks a tool call's JSON arguments against the schema in the tool's definition and, when they
// do not fit, builds one message listing the failing places and the schema itself. The built-in
// schemas are compiled into a table on first use; a call then finds its entry by tool name and
// runs valijson over the arguments. Each error valijson reports carries a path, which is walked
// through arguments and schema in step to find the failing value and its subschema, and these are
// used to reword the error. An empty optional means there is nothing to report.
struct CompiledSchema {
  valijson::Schema schema;
};

namespace {

constexpr std::string_view kRegistryLog = "vexa_lib::assistant::tools::registry";

// valijson's texts for the keywords our schemas use; they are rewritten to name the
// keyword and the failing value.
constexpr std::string_view kTypeText = "Value type not permitted by 'type' constraint.";
// This text and the maximum's are only beginnings, since valijson appends the limit, so they are
// matched as prefixes, while the type and enum texts are compared whole.
constexpr std::string_view kMinimumText = "Expected number greater than or equal to ";
constexpr std::string_view kMaximumText = "Expected number less than or equal to ";
constexpr std::string_view kEnumText = "Failed to match against any enum values.";
// Ends with the opening quote so that what follows the prefix starts directly with the member
// name.
constexpr std::string_view kRequiredText = "Missing required property '";
constexpr std::string_view kAdditionalText =
    "Object contains a property that could not be validated using 'properties' or 'additionalProperties' "
    "constraints: '";
// Reported by valijson on the parent after a failure inside a property or an item; the
// inner failure already has its own line.
constexpr std::string_view kPropertySummaryText = "Failed to validate against schema associated with property name '";
constexpr std::string_view kItemSummaryText = "Failed to validate item #";

constexpr std::size_t kShownValueBytes = 100;

// A number with a zero fraction is an integer under draft 2020-12; valijson's strict types
// only count values that were written without a fraction.
bool has_integral_float(const nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The finiteness test is needed because truncating an infinity gives the same infinity, which
    // would otherwise count as integral.
    return std::isfinite(d) && std::trunc(d) == d;
  }
  // Looks through arrays and objects at any depth and stops at the first hit, so the caller copies
  // the arguments only when something has to change.
  if (v.is_structured())
    for (const auto& item : v)
      if (has_integral_float(item)) return true;
  return false;
}

// Rewrites in place at any depth: 3.0 becomes 3 and 2.5 stays. The range tests come before the
// casts because converting an out-of-range double to an integer is undefined; 2^64 itself is
// excluded, while -2^63 still fits.
void make_integral_floats_integers(nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return;
    // Beyond 64 bits a value stays a float; no schema here takes such numbers.
    if (d >= 0 && d < 18446744073709551616.0) v = static_cast<std::uint64_t>(d);
    else if (d < 0 && d >= -9223372036854775808.0) v = static_cast<std::int64_t>(d);
    return;
  }
  if (v.is_structured())
    for (auto& item : v) make_integral_floats_integers(item);
}

// Escapes a member name for use in a JSON Pointer: "a/b~c" becomes "a~1b~0c". Working character by
// character keeps the "~" of an emitted "~1" from being escaped again.
std::string pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Follows a single "$ref" within the same root schema and returns a schema without one unchanged.
// A target that is itself a "$ref" comes back as it stands. Null means the subschema is unknown,
// which callers must expect.
const nlohmann::json* resolve_ref(const nlohmann::json& root, const nlohmann::json* schema) {
  if (schema == nullptr || !schema->is_object()) return schema;
  auto ref = schema->find("$ref");
  if (ref == schema->end() || !ref->is_string()) return schema;
  const auto& text = ref->get_ref<const std::string&>();
  // Only references into this document can be followed; a bare "#" leaves an empty pointer, which
  // is the root.
  if (text.empty() || text[0] != '#') return nullptr;
  try {
    return &root.at(nlohmann::json::json_pointer(text.substr(1)));
  } catch (const std::exception&) {
    // Both a malformed pointer and one that names nothing throw, and both end here.
    return nullptr;
  }
}

// The failing value, its subschema (when it can be found) and its JSON Pointer, from
// valijson's context ("<root>", "[name]", "[0]", ...). Whether "[0]" is an index or a
// member name follows from the value it steps into.
struct Location {
  // Points into the arguments, as `schema` does into the root schema; neither is owned, so both
  // documents must outlive the Location. Null once a step cannot be followed.
  const nlohmann::json* value = nullptr;
  const nlohmann::json* schema = nullptr;
  std::string pointer;
};

// Walks value and schema together, one context step at a time. For "<root>", "[tags]", "[0]" the
// pointer becomes "/tags/0", the value is the first element of `tags`, and the schema goes through
// `properties` and then `items`.
Location locate(const nlohmann::json& root_schema, const nlohmann::json& arguments,
                const std::vector<std::string>& context) {
  Location at{&arguments, &root_schema, {}};
  // Starts at 1 because the first entry is the root marker, not a step.
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view step = context[i];
    if (step.size() >= 2 && step.front() == '[' && step.back() == ']') step = step.substr(1, step.size() - 2);
    at.pointer += '/';
    at.pointer += pointer_token(step);
    const nlohmann::json* schema = resolve_ref(root_schema, at.schema);
    // Cleared before the lookup so that a step with no matching subschema leaves null rather than
    // the parent's schema, whose keywords would be wrong for this value.
    at.schema = nullptr;
    if (at.value != nullptr && at.value->is_object()) {
      auto member = at.value->find(std::string(step));
      at.value = member == at.value->end() ? nullptr : &*member;
      if (schema != nullptr && schema->is_object()) {
        // A listed property takes precedence; `additionalProperties` supplies the subschema only
        // when it is an object, as a boolean has no keywords to quote.
        auto properties = schema->find("properties");
        if (properties != schema->end() && properties->is_object() && properties->contains(std::string(step)))
          at.schema = &(*properties)[std::string(step)];
        else if (auto extra = schema->find("additionalProperties"); extra != schema->end() && extra->is_object())
          at.schema = &*extra;
      }
    } else if (at.value != nullptr && at.value->is_array()) {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
      // The whole step must be digits and lie within the array, otherwise the value is treated as
      // not found.
      bool ok = ec == std::errc{} && end == step.data() + step.size() && index < at.value->size();
      at.value = ok ? &(*at.value)[index] : nullptr;
      if (schema != nullptr && schema->is_object())
        if (auto items = schema->find("items"); items != schema->end() && items->is_object()) at.schema = &*items;
    } else {
      // Nothing can be stepped into here, but the loop goes on so that the pointer still comes out
      // complete.
      at.value = nullptr;
    }
  }
  // The last step may land on a "$ref"; resolving it lets keyword() look in the target.
  at.schema = resolve_ref(root_schema, at.schema);
  return at;
}

std::string shown(const nlohmann::json& value) {
  std::string text = vexa::json::to_compact(value);
  if (text.size() <= kShownValueBytes) return text;
  // The byte at `cut` is the first one dropped. While it is a UTF-8 continuation byte the cut
  // moves back, so no character is split: if byte 100 is the second of a two-byte character, 99
  // bytes are kept.
  std::size_t cut = kShownValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

const nlohmann::json* keyword(const Location& at, const char* name) {
  if (at.schema == nullptr || !at.schema->is_object()) return nullptr;
  auto it = at.schema->find(name);
  return it == at.schema->end() ? nullptr : &*it;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The member name that valijson quotes at the end of its text ("...: 'name'.").
std::string quoted_tail(std::string_view text, std::string_view prefix) {
  // The text must already be known to start with `prefix`; substr throws if it is shorter.
  std::string_view rest = text.substr(prefix.size());
  if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "'.") rest.remove_suffix(2);
  return std::string(rest);
}

// One failure's description: the keyword and the value where both are known, valijson's
// own text otherwise. Empty for the summaries that are left out.
std::string describe(std::string_view text, const Location& at) {
  if (starts_with(text, kPropertySummaryText) || starts_with(text, kItemSummaryText)) return {};
  const nlohmann::json* value = at.value;
  // When the value or keyword is not found, the branches for type, limits and enum end at the last
  // return, with valijson's own text.
  if (text == kTypeText && value != nullptr) {
    if (const nlohmann::json* type = keyword(at, "type"))
      return fmt::format("{} is not of type {}", shown(*value), vexa::json::to_compact(*type));
  } else if (starts_with(text, kMinimumText) && value != nullptr) {
    if (const nlohmann::json* minimum = keyword(at, "minimum"))
      return fmt::format("{} is less than the minimum of {}", shown(*value), vexa::json::to_compact(*minimum));
  } else if (starts_with(text, kMaximumText) && value != nullptr) {
    if (const nlohmann::json* maximum = keyword(at, "maximum"))
      return fmt::format("{} is greater than the maximum of {}", shown(*value), vexa::json::to_compact(*maximum));
  } else if (text == kEnumText && value != nullptr) {
    if (const nlohmann::json* values = keyword(at, "enum"))
      return fmt::format("{} is not one of the enum values {}", shown(*value), vexa::json::to_compact(*values));
  } else if (starts_with(text, kRequiredText)) {
    // Needs neither value nor schema, as the name is in the text; passing it through JSON adds
    // quotes and escapes.
    return fmt::format("missing required property {}",
                       vexa::json::to_compact(nlohmann::json(quoted_tail(text, kRequiredText))));
  } else if (starts_with(text, kAdditionalText)) {
    // valijson names only the first unlisted member; the keyword fails once for all of them.
    const nlohmann::json* properties = keyword(at, "properties");
    std::string names;
    if (value != nullptr && value->is_object() && properties != nullptr && properties->is_object())
      for (const auto& [name, _] : value->items())
        if (!properties->contains(name))
          names += (names.empty() ? "" : ", ") + vexa::json::to_compact(nlohmann::json(name));
    // Falls back to the one name valijson gave when the value or its `properties` could not be
    // located.
    if (names.empty()) names = vexa::json::to_compact(nlohmann::json(quoted_tail(text, kAdditionalText)));
    return "additional properties are not allowed: " + names;
  }
  return std::string(text);
}

std::string failure_line(const std::string& pointer, std::string_view description) {
  return fmt::format("- at `{}`: {}", pointer.empty() ? "(root)" : pointer, description);
}

BuiltinToolValidatorTable init_builtin_tool_validators() {
  BuiltinToolValidatorTable table;
  compile_builtin_tool_schemas(build_all_builtin_tool_definitions(), table);
  return table;
}

}  // namespace

// Takes the definitions by value so their schemas can be moved into the table. A schema that
// throws is logged and gets no entry, and the loop continues; for a repeated name, the later one
// that compiles wins.
void compile_builtin_tool_schemas(std::vector<ToolDefinition> definitions, BuiltinToolValidatorTable& table) {
  for (auto& definition : definitions) {
    try {
      auto compiled = std::make_shared<CompiledSchema>();
      // Draft 7 is the newest valijson knows; the schemas here use only keywords whose
      // meaning did not change by 2020-12 (integers with a zero fraction are handled above).
      valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
      // The adapter reads `input_schema` in place, so the schema may be moved into the table only
      // after populateSchema has finished.
      valijson::adapters::NlohmannJsonAdapter adapter(definition.input_schema);
      parser.populateSchema(adapter, compiled->schema);
      table.entries.insert_or_assign(definition.name,
                                     BuiltinToolValidator{std::move(compiled), std::move(definition.input_schema)});
    } catch (const std::exception& e) {
      log::error(kRegistryLog,
                 "Built-in tool input_schema failed to compile; dispatch-time validation disabled for it tool={} "
                 "error={}",
                 definition.name, e.what());
    }
  }
}

const BuiltinToolValidatorTable& builtin_tool_validators() {
  // A function-local static is built once, even when several threads make the first call, and is
  // const from then on.
  static const BuiltinToolValidatorTable table = init_builtin_tool_validators();
  return table;
}

std::optional<std::string> validate_builtin_tool_input(std::string_view name, const nlohmann::json& arguments) {
  return validate_tool_input(builtin_tool_validators(), name, arguments);
}

std::optional<std::string> validate_tool_input(const BuiltinToolValidatorTable& table, std::string_view name,
                                               const nlohmann::json& arguments) {
  auto entry = table.entries.find(name);
  // A name without an entry, including a tool whose schema did not compile, is let through
  // unchecked.
  if (entry == table.entries.end()) return std::nullopt;
  const nlohmann::json& schema = entry->second.input_schema;

  const nlohmann::json* target = &arguments;
  nlohmann::json integral;
  if (has_integral_float(arguments)) {
    // The caller's arguments stay untouched; validation and the messages both use the copy, so a
    // rejected 3.0 is shown as 3.
    integral = arguments;
    make_integral_floats_integers(integral);
    target = &integral;
  }

  std::vector<std::string> lines;
  try {
    // A validator per call: valijson's keeps a regex cache that is not safe to share.
    valijson::Validator validator(valijson::Validator::kStrongTypes);
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter adapter(*target);
    if (validator.validate(entry->second.validator->schema, adapter, &results)) return std::nullopt;
    // Keeps every error in valijson's wording, in case all of them are summaries that describe()
    // drops; the message then still says where it failed.
    std::vector<std::string> unfiltered;
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
      Location at = locate(schema, *target, error.context);
      unfiltered.push_back(failure_line(at.pointer, error.description));
      std::string description = describe(error.description, at);
      if (!description.empty()) lines.push_back(failure_line(at.pointer, description));
    }
    if (lines.empty()) lines = std::move(unfiltered);
  } catch (const std::exception& e) {
    // An exception during validation counts as a failure at the root, not as acceptance.
    lines.push_back(failure_line({}, e.what()));
  }
  if (lines.empty()) lines.push_back(failure_line({}, "the arguments do not match the schema"));

  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return fmt::format("Invalid parameters for tool `{}`:\n{}\nThe expected input schema is:\n{}", name, joined,
                     vexa::json::to_pretty(schema));
}

}  // namespace vexa::assistant::tools
