/*
 * Models an agent's permissions as four nested groups and gives each type the JSON description
 * that reads and writes it. Every group and nearly every setting inside may be absent from the
 * JSON, in which case a default takes its place; path grants are the exception and must name their
 * path and access. Defaults live both in the member initialisers and in the descriptions, and the
 * two have to agree.
 */
#pragma once
// What one agent may do: the sandbox of its shell commands, the paths beyond its
// workspace, its shell mode and prefixes, and the web tools. The same record sits in
// agents, templates, session contexts and the agent requests.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace vexa::config {

// The JSON names of these four enums are listed by position in the descriptions below, so a new or
// moved enumerator needs the same change in its list of names.
enum class FilesystemPathAccess : std::uint8_t { ReadOnly, ReadWrite };
enum class ShellMode : std::uint8_t { Off, Restricted, Full };
enum class SandboxNetworkMode : std::uint8_t { Enabled, Disabled };
// `Deny` is the zero value although the default is `Allow`, so the description passes a setter for
// a missing key. The defaults of `ShellMode` and `SandboxNetworkMode` are their zero values and
// need none.
enum class SessionBusPolicy : std::uint8_t { Deny, Allow };

// How a grant came to exist; an approval records the user's "allowAlways" answer.
struct ManualGrant {};
// Has no data of its own; the "kind" tag in the JSON is all that tells it from a manual grant.
struct CredentialsPresetGrant {};
struct ApprovalGrant {
  std::string reason;
  // Milliseconds since the Unix epoch, unlike the RFC 3339 texts that the skill sources use for
  // their times.
  std::int64_t granted_at_unix_ms = 0;
};
using GrantOrigin = std::variant<ManualGrant, CredentialsPresetGrant, ApprovalGrant>;

struct FilesystemPathGrant {
  std::string path;
  FilesystemPathAccess access = FilesystemPathAccess::ReadOnly;
  // Empty when the stored grant names no origin. It is then left out again on writing, so such a
  // grant is not turned into a manual one.
  std::optional<GrantOrigin> origin;
};

// The ten prefixes a shell configuration blocks unless it lists its own.
std::vector<std::string> default_blocked_command_prefixes();

struct ExecutionSandboxConfig {
  SandboxNetworkMode network = SandboxNetworkMode::Enabled;
  SessionBusPolicy session_bus = SessionBusPolicy::Allow;
};

struct FilesystemCapabilityConfig {
  std::vector<FilesystemPathGrant> extra_paths;
};

// With `mode` at `Off` by default, an agent gets shell commands only when its configuration asks
// for them.
struct ShellCapabilityConfig {
  ShellMode mode = ShellMode::Off;
  std::vector<std::string> allowed_command_prefixes;
  // A stored list replaces the default and is not added to it: ["rm"] blocks that one prefix, and
  // [] is kept as an empty list. Only a missing key brings in the ten defaults.
  std::vector<std::string> blocked_command_prefixes = default_blocked_command_prefixes();
};

struct WebCapabilityConfig {
  bool enabled = false;
};

// Default-constructed, this is the record every reader fills in for a missing member.
struct ExecutionCapabilityConfig {
  ExecutionSandboxConfig sandbox;
  FilesystemCapabilityConfig filesystem;
  ShellCapabilityConfig shell;
  WebCapabilityConfig web;
};

namespace detail {
// These setters are plain functions because the constexpr descriptions below take their addresses;
// they must give the same values as the member initialisers above.
void set_session_bus_default(SessionBusPolicy& v);
void set_blocked_prefixes_default(std::vector<std::string>& v);
}  // namespace detail

}  // namespace vexa::config

namespace vexa::json {

template <>
inline constexpr auto describe<config::FilesystemPathAccess> =
    enumeration<config::FilesystemPathAccess>("FilesystemPathAccess", {"read_only", "read_write"});
template <>
inline constexpr auto describe<config::ShellMode> =
    enumeration<config::ShellMode>("ShellMode", {"off", "restricted", "full"});
template <>
inline constexpr auto describe<config::SandboxNetworkMode> =
    enumeration<config::SandboxNetworkMode>("SandboxNetworkMode", {"enabled", "disabled"});
template <>
inline constexpr auto describe<config::SessionBusPolicy> =
    enumeration<config::SessionBusPolicy>("SessionBusPolicy", {"deny", "allow"});

template <>
inline constexpr auto describe<config::ManualGrant> = record<config::ManualGrant>("ManualGrant");
template <>
inline constexpr auto describe<config::CredentialsPresetGrant> =
    record<config::CredentialsPresetGrant>("CredentialsPresetGrant");
template <>
inline constexpr auto describe<config::ApprovalGrant> =
    record<config::ApprovalGrant>("ApprovalGrant", req("reason", &config::ApprovalGrant::reason),
                                  req("grantedAtUnixMs", &config::ApprovalGrant::granted_at_unix_ms));
template <>
inline constexpr auto describe<config::GrantOrigin> =
    tagged<config::GrantOrigin>("GrantOrigin", "kind", alt<config::ManualGrant>("manual", "Manual"),
                                alt<config::CredentialsPresetGrant>("credentialsPreset", "CredentialsPreset"),
                                alt<config::ApprovalGrant>("approval", "Approval"));

// `access` is required even though the struct has a default, so a grant in JSON must say outright
// whether it allows writing.
template <>
inline constexpr auto describe<config::FilesystemPathGrant> =
    record<config::FilesystemPathGrant>("FilesystemPathGrant", req("path", &config::FilesystemPathGrant::path),
                                        req("access", &config::FilesystemPathGrant::access),
                                        opt("origin", &config::FilesystemPathGrant::origin).skip_none());

template <>
inline constexpr auto describe<config::ExecutionSandboxConfig> = record<config::ExecutionSandboxConfig>(
    "ExecutionSandboxConfig", def("network", &config::ExecutionSandboxConfig::network),
    def("sessionBus", &config::ExecutionSandboxConfig::session_bus, &config::detail::set_session_bus_default));

template <>
inline constexpr auto describe<config::FilesystemCapabilityConfig> = record<config::FilesystemCapabilityConfig>(
    "FilesystemCapabilityConfig", def("extraPaths", &config::FilesystemCapabilityConfig::extra_paths));

// `allowedCommandPrefixes` falls back to an empty list without a setter, while the blocked list
// needs one because its default is not empty.
template <>
inline constexpr auto describe<config::ShellCapabilityConfig> = record<config::ShellCapabilityConfig>(
    "ShellCapabilityConfig", def("mode", &config::ShellCapabilityConfig::mode),
    def("allowedCommandPrefixes", &config::ShellCapabilityConfig::allowed_command_prefixes),
    def("blockedCommandPrefixes", &config::ShellCapabilityConfig::blocked_command_prefixes,
        &config::detail::set_blocked_prefixes_default));

template <>
inline constexpr auto describe<config::WebCapabilityConfig> =
    record<config::WebCapabilityConfig>("WebCapabilityConfig", def("enabled", &config::WebCapabilityConfig::enabled));

// A missing group is filled in as a whole, and a group that is present fills its own gaps:
// {"shell":{"mode":"full"}} still gets the default blocked prefixes and the default sandbox.
template <>
inline constexpr auto describe<config::ExecutionCapabilityConfig> = record<config::ExecutionCapabilityConfig>(
    "ExecutionCapabilityConfig", def("sandbox", &config::ExecutionCapabilityConfig::sandbox),
    def("filesystem", &config::ExecutionCapabilityConfig::filesystem),
    def("shell", &config::ExecutionCapabilityConfig::shell), def("web", &config::ExecutionCapabilityConfig::web));

}  // namespace vexa::json
