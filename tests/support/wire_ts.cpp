// The TypeScript and the JSON Schemas written from the tables wire_ts.hpp gathers.
#include "support/wire_ts.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace vexa::wire_ts {

// Comes before the body is written, so a record that holds itself, directly or through others,
// finds its name taken on the way down and the recursion ends there. The caller writes a
// declaration only on true.
bool Declarations::begin(std::string_view name, const std::type_info& type) {
  // When the name is already there, emplace changes nothing and `at` points to the earlier entry,
  // whose type the next line compares by value, not by address.
  auto [at, fresh] = started.emplace(std::string(name), &type);
  if (!fresh && *at->second != type) {
    std::fprintf(stderr, "two records are named %s: give one a wire_ts::Name\n", at->first.c_str());
    std::exit(1);
  }
  return fresh;
}

namespace detail {
namespace {

// A record written both with and without a tag (or with two) is an error.
void check_tag(const std::map<std::string, std::string>& tagged_alts, const std::string& name,
               std::string_view tag_line) {
  // A name with no entry counts as untagged, the same as one stored with an empty tag line.
  auto seen = tagged_alts.find(name);
  if ((seen == tagged_alts.end() ? std::string() : seen->second) != tag_line) {
    std::fprintf(stderr, "%s is written both with and without a tag\n", name.c_str());
    std::exit(1);
  }
}

// Calling `held` also declares whatever records the member's type names. An optional string under
// key `a` becomes `a: string | null;` when written with Emit::Always, `a?: string;` when written
// with another emit, and when read always takes `| null`, with `?` unless it is required.
std::string member_line(Declarations& out, Dir dir, const Member<TsOf>& m) {
  const bool read = dir == Dir::Read;
  bool optional = read ? m.absent != json::Absent::Required : m.emit != json::Emit::Always;
  std::string type = m.held(out, dir);
  if (m.shape == json::Shape::Optional && (read || m.emit == json::Emit::Always)) type += " | null";
  return "  " + member_key(m.key) + (optional ? "?: " : ": ") + type + ";\n";
}

std::string record_body(Declarations& out, Dir dir, std::span<const Member<TsOf>> members, std::string_view tag_line) {
  std::string body = "{\n";
  if (!tag_line.empty()) body += "  " + std::string(tag_line) + ";\n";
  for (const auto& m : members) body += member_line(out, dir, m);
  return body + "}";
}

// The schema side's counterpart of Declarations::begin: true once per name, and marked before the
// body is built so that recursive records end.
bool begin_def(SchemaDefs& out, const std::string& name, const std::type_info& type) {
  auto [at, fresh] = out.started.emplace(name, &type);
  if (!fresh && *at->second != type) {
    std::fprintf(stderr, "two records are named %s: give one a wire_ts::Name\n", name.c_str());
    std::exit(1);
  }
  return fresh;
}

}  // namespace

// The JSON dump escapes quotes, backslashes and control characters, and its result is also a valid
// TypeScript string literal. Text that is not UTF-8 makes dump throw.
std::string quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// `file_id` stays bare, while `2fa`, `open-ai` and the empty key are quoted.
std::string member_key(std::string_view key) {
  bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char ch : key)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$')) plain = false;
  return plain ? std::string(key) : quoted(key);
}

std::string or_null(std::string type) { return type + " | null"; }

std::string array_of(const std::string& element) {
  // `[]` binds tighter than `|` and `&`, so `string | null` must become `(string | null)[]`. The
  // search is textual: a `|` inside an object type or a string literal adds parentheses too, which
  // do not change the meaning.
  if (element.find_first_of("|&") != std::string::npos) return "(" + element + ")[]";
  return element + "[]";
}

std::string tuple_of(const std::string& first, const std::string& second) { return "[" + first + ", " + second + "]"; }

std::string write_record(Declarations& out, Dir dir, std::string_view type_name, const std::type_info& type,
                         std::span<const Member<TsOf>> members, std::string_view tag_line) {
  const std::string name(type_name);
  // On a later call only the name comes back, once the tag is found to agree; the direction of the
  // first call has settled the text.
  if (!out.begin(name, type)) {
    check_tag(out.tagged_alts, name, tag_line);
    return name;
  }
  // Stored before the body is written, since a member may lead back to this record and check_tag
  // then needs its tag.
  out.tagged_alts[name] = std::string(tag_line);
  // The body is built before add runs, so the records it meets for the first time land in `decls`
  // ahead of this one.
  out.add(name, "export interface " + name + " " + record_body(out, dir, members, tag_line));
  return name;
}

std::string write_enum(Declarations& out, std::string_view type_name, const std::type_info& type,
                       std::span<const std::string_view> names) {
  const std::string name(type_name);
  if (out.begin(name, type)) {
    std::string text;
    for (auto n : names) text += (text.empty() ? "" : " | ") + quoted(n);
    out.add(name, "export type " + name + " = " + text + ";");
  }
  return name;
}

std::string write_tagged(Declarations& out, Dir dir, std::string_view type_name, const std::type_info& type,
                         std::string_view tag_key, json::Tagging tagging, std::span<const TsAlternative> alts) {
  const std::string name(type_name);
  if (out.begin(name, type)) {
    std::string text;
    for (const auto& alt : alts) {
      const std::string tag = member_key(tag_key) + ": " + quoted(alt.tag);
      std::string line;
      // Each table entry sets only the pointer its tagging uses and leaves the other null, so
      // `tagging` must be the one the table was built with. An internally tagged alternative is
      // declared as an interface of its own, with the tag as its first member, and only its name
      // joins the union.
      if (tagging == json::Tagging::Adjacent) line = "{ " + tag + "; payload: " + alt.payload(out, dir) + " }";
      else line = alt.record(out, dir, tag);
      text += "\n  | " + line;
    }
    out.add(name, "export type " + name + " =" + text + ";");
  }
  return name;
}

// The reference is absolute because the event schemas, which have their own `$id`, embed it as
// well as the records file.
nlohmann::ordered_json def_ref(std::string_view name) {
  return {{"$ref", "urn:vexa:records#/$defs/" + std::string(name)}};
}

nlohmann::ordered_json typed(std::string_view type) { return {{"type", type}}; }

nlohmann::ordered_json nullable(nlohmann::ordered_json schema) {
  // nlohmann reads a braced list as an object only if every element is a pair starting with a
  // string; two schemas side by side therefore make the array anyOf needs.
  return {{"anyOf", {std::move(schema), {{"type", "null"}}}}};
}

nlohmann::ordered_json array_schema(nlohmann::ordered_json items) {
  return {{"type", "array"}, {"items", std::move(items)}};
}

nlohmann::ordered_json record_schema(SchemaDefs& out, std::span<const Member<SchemaOf>> members,
                                     std::string_view tag_key, std::string_view tag) {
  // Made an array explicitly, as a default value would print `null` instead of `[]` when no member
  // is required.
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  if (!tag_key.empty()) {
    required.push_back(tag_key);
    props[std::string(tag_key)] = {{"const", tag}};
  }
  for (const auto& m : members) {
    nlohmann::ordered_json s = m.held(out);
    // Only a member that is always written can appear as null; under the other emits, none is left
    // out.
    if (m.shape == json::Shape::Optional && m.emit == json::Emit::Always) s = nullable(std::move(s));
    // What the writer skips must not validate when present: a skipped-when-empty vector of strings
    // gets `minItems` 1 and stays out of `required`, and a skipped-when-false flag can only be
    // true.
    if (m.emit == json::Emit::SkipEmpty) {
      if (m.shape == json::Shape::Array) s["minItems"] = 1;
      else if (m.string) s["minLength"] = 1;
    } else if (m.emit == json::Emit::SkipFalse) {
      s["const"] = true;
    }
    if (m.emit == json::Emit::Always) required.push_back(m.key);
    props[std::string(m.key)] = s;
  }
  return {{"type", "object"}, {"additionalProperties", false}, {"required", required}, {"properties", props}};
}

std::string define_record(SchemaDefs& out, std::string_view type_name, const std::type_info& type,
                          std::span<const Member<SchemaOf>> members, std::string_view tag_key, std::string_view tag) {
  const std::string name(type_name);
  // Serves only to compare one use of the record with the next, for example `type=done`; it never
  // reaches the schema.
  const std::string tag_line = tag_key.empty() ? "" : std::string(tag_key) + "=" + std::string(tag);
  if (!begin_def(out, name, type)) {
    check_tag(out.tagged_alts, name, tag_line);
    return name;
  }
  out.tagged_alts[name] = tag_line;
  out.defs[name] = nullptr;  // its place, in the order first met
  // The right side runs first, and looking up `defs[name]` only afterwards matters: ordered_json
  // keeps its members in a vector, which nested definitions may reallocate. A reference taken
  // earlier could dangle.
  out.defs[name] = record_schema(out, members, tag_key, tag);
  return name;
}

nlohmann::ordered_json define_enum(SchemaDefs& out, std::string_view type_name, const std::type_info& type,
                                   std::span<const std::string_view> names) {
  const std::string name(type_name);
  // No place is reserved here, as the names lead to no other definition that could come in
  // between.
  if (begin_def(out, name, type)) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto n : names) list.push_back(n);
    out.defs[name] = {{"type", "string"}, {"enum", list}};
  }
  return def_ref(name);
}

nlohmann::ordered_json define_tagged(SchemaDefs& out, std::string_view type_name, const std::type_info& type,
                                     std::string_view tag_key, json::Tagging tagging,
                                     std::span<const SchemaAlternative> alts) {
  const std::string name(type_name);
  if (begin_def(out, name, type)) {
    out.defs[name] = nullptr;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& alt : alts) {
      if (tagging == json::Tagging::Adjacent) {
        list.push_back({{"type", "object"},
                        {"additionalProperties", false},
                        {"required", {"type", "payload"}},
                        {"properties", {{"type", {{"const", alt.tag}}}, {"payload", alt.payload(out)}}}});
      } else {
        // define_record puts the tag into the record's own definition as a required constant, so
        // the alternative is just a reference to it.
        list.push_back(def_ref(alt.record(out, tag_key, alt.tag)));
      }
    }
    // Replaces the null that held its place while the alternatives added their definitions. With
    // oneOf a value must match exactly one alternative, which the constant tags decide.
    out.defs[name] = {{"type", "object"}, {"oneOf", list}};
  }
  return def_ref(name);
}

}  // namespace detail
}  // namespace vexa::wire_ts
