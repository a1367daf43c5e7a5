/*
 * Plain data records, each paired with a `describe` specialization that ties its fields to JSON
 * keys, so a field added to a struct reaches JSON only once it is listed there too. The configured
 * sources are the input: a scan walks each one and yields skill records plus one sync result per
 * source. A skill belongs to its source through its id, which starts with the source's id and a
 * colon. The view repeats the configured source and adds what only the commands' callers need.
 */
#pragma once
// Skill sources (elements of `skillSources` in the app's `config.json`), the records the
// skill commands answer with, and the requests that add and switch sources.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace vexa::config {

// `path` is the root the scan walks, and the folder that skill ids are made relative to.
struct LocalSkillSource {
  std::string path;
};
// The scan reads `local_path` only and never fetches `uri`; until `local_path` is set the source
// is reported as not ready. `uri` is compared character for character when a remote skill
// reference is resolved.
struct GitSkillSource {
  std::string uri;
  std::optional<std::string> reference;   // branch, tag or commit
  std::optional<std::string> local_path;  // where the sync cloned it
};
using SkillSourceKind = std::variant<LocalSkillSource, GitSkillSource>;

struct SkillSourceConfig {
  // Goes in front of the colon in every skill id of this source. Ids are split at their first
  // colon, so this value must not contain one.
  std::string id;
  std::string name;
  bool enabled = true;
  SkillSourceKind source;
  std::string created_at;  // RFC 3339
  std::string updated_at;
};

struct SkillSourceView {
  std::string id;
  std::string name;
  bool enabled = true;
  SkillSourceKind source;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> managed_kind;  // "bundled" for the bundled source
  // `skill_source_view` sets this to true whatever the source is.
  bool read_only = true;
};

struct SkillRecord {
  // Source id, a colon and the skill's folder relative to the source root: `s1:tools/lint` for
  // `tools/lint/SKILL.md` in source `s1`.
  std::string id;
  std::string name;
  std::string description;
  std::string source_id;
  std::string source_name;
  // Path of the SKILL.md itself, relative to the source root, with forward slashes.
  std::string source_path;
  std::string content;  // the text of its SKILL.md
};

struct SkillSourceSyncResult {
  std::string source_id;
  std::string source_name;
  // A disabled source keeps `ok` true and says so in `message`; a failed one has `ok` false, the
  // reason in `message` and a count of 0; a scanned one has no message.
  bool ok = true;
  std::optional<std::string> message;
  std::uint64_t skill_count = 0;
};

struct SkillsCatalog {
  std::vector<SkillSourceView> sources;
  std::vector<SkillRecord> skills;
  std::vector<SkillSourceSyncResult> diagnostics;
};

// The type accepts a request with neither `path` nor `uri`, or with both, so whoever handles it
// has to match them to `kind`.
struct AddSkillSourceRequest {
  std::string name;
  std::optional<std::string> kind;  // checked by the command, not here
  std::optional<std::string> path;
  std::optional<std::string> uri;
  std::optional<std::string> reference;
};

struct SetSkillSourceEnabledRequest {
  std::string id;
  bool enabled = false;
};

SkillSourceView skill_source_view(const SkillSourceConfig& source, std::optional<std::string> managed_kind);

namespace detail {
// Declared ahead of the descriptions because the one for `SkillSourceConfig` takes its address in
// a constant expression.
void set_true(bool& v);
}

}  // namespace vexa::config

namespace vexa::json {

template <>
inline constexpr auto describe<config::LocalSkillSource> =
    record<config::LocalSkillSource>("LocalSkillSource", req("path", &config::LocalSkillSource::path));
// `local_path` is spelled in snake case here, unlike `createdAt` and the other two-word keys;
// changing it would lose the value in configurations already written.
template <>
inline constexpr auto describe<config::GitSkillSource> =
    record<config::GitSkillSource>("GitSkillSource", req("uri", &config::GitSkillSource::uri),
                                   opt("reference", &config::GitSkillSource::reference).skip_none(),
                                   opt("local_path", &config::GitSkillSource::local_path).skip_none());
// The strings `local` and `git` under the tag `kind` are part of the stored form, so they must
// stay as they are even if the structs are renamed.
template <>
inline constexpr auto describe<config::SkillSourceKind> =
    tagged<config::SkillSourceKind>("SkillSourceKind", "kind", alt<config::LocalSkillSource>("local", "Local"),
                                    alt<config::GitSkillSource>("git", "Git"));

// `enabled` is the only key in this header given through `def`; its setter agrees with the
// initializer in the struct, and the two should be changed together.
template <>
inline constexpr auto describe<config::SkillSourceConfig> = record<config::SkillSourceConfig>(
    "SkillSourceConfig", req("id", &config::SkillSourceConfig::id), req("name", &config::SkillSourceConfig::name),
    def("enabled", &config::SkillSourceConfig::enabled, &config::detail::set_true),
    req("source", &config::SkillSourceConfig::source), req("createdAt", &config::SkillSourceConfig::created_at),
    req("updatedAt", &config::SkillSourceConfig::updated_at));

template <>
inline constexpr auto describe<config::SkillSourceView> = record<config::SkillSourceView>(
    "SkillSourceView", req("id", &config::SkillSourceView::id), req("name", &config::SkillSourceView::name),
    req("enabled", &config::SkillSourceView::enabled), req("source", &config::SkillSourceView::source),
    req("createdAt", &config::SkillSourceView::created_at), req("updatedAt", &config::SkillSourceView::updated_at),
    opt("managedKind", &config::SkillSourceView::managed_kind), req("readOnly", &config::SkillSourceView::read_only));

template <>
inline constexpr auto describe<config::SkillRecord> = record<config::SkillRecord>(
    "SkillRecord", req("id", &config::SkillRecord::id), req("name", &config::SkillRecord::name),
    req("description", &config::SkillRecord::description), req("sourceId", &config::SkillRecord::source_id),
    req("sourceName", &config::SkillRecord::source_name), req("sourcePath", &config::SkillRecord::source_path),
    req("content", &config::SkillRecord::content));

template <>
inline constexpr auto describe<config::SkillSourceSyncResult> = record<config::SkillSourceSyncResult>(
    "SkillSourceSyncResult", req("sourceId", &config::SkillSourceSyncResult::source_id),
    req("sourceName", &config::SkillSourceSyncResult::source_name), req("ok", &config::SkillSourceSyncResult::ok),
    opt("message", &config::SkillSourceSyncResult::message),
    req("skillCount", &config::SkillSourceSyncResult::skill_count));

template <>
inline constexpr auto describe<config::SkillsCatalog> = record<config::SkillsCatalog>(
    "SkillsCatalog", req("sources", &config::SkillsCatalog::sources), req("skills", &config::SkillsCatalog::skills),
    req("diagnostics", &config::SkillsCatalog::diagnostics));

template <>
inline constexpr auto describe<config::AddSkillSourceRequest> = record<config::AddSkillSourceRequest>(
    "AddSkillSourceRequest", req("name", &config::AddSkillSourceRequest::name),
    opt("kind", &config::AddSkillSourceRequest::kind), opt("path", &config::AddSkillSourceRequest::path),
    opt("uri", &config::AddSkillSourceRequest::uri), opt("reference", &config::AddSkillSourceRequest::reference));

template <>
inline constexpr auto describe<config::SetSkillSourceEnabledRequest> = record<config::SetSkillSourceEnabledRequest>(
    "SetSkillSourceEnabledRequest", req("id", &config::SetSkillSourceEnabledRequest::id),
    req("enabled", &config::SetSkillSourceEnabledRequest::enabled));

}  // namespace vexa::json
