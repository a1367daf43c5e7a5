#pragma once
// The user's answers to path-grant and shell-permission requests, read from the
// decision commands' arguments.
#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config/capabilities.hpp"
#include "json/codec.hpp"
#include "util/result.hpp"

namespace vexa::assistant::tools {

// To whom a lasting decision applies: the agent that asked.
enum class DecisionScope : std::uint8_t { Agent };

struct DenyPathGrant {};
struct AllowOncePathGrant {
  std::string path;
  config::FilesystemPathAccess access = config::FilesystemPathAccess::ReadOnly;
};
struct AllowAlwaysPathGrant {
  std::string path;
  config::FilesystemPathAccess access = config::FilesystemPathAccess::ReadOnly;
  DecisionScope scope = DecisionScope::Agent;
};
using PathGrantDecision = std::variant<DenyPathGrant, AllowOncePathGrant, AllowAlwaysPathGrant>;

struct AllowOnceSegment {};
struct AllowAlwaysSegment {
  DecisionScope scope = DecisionScope::Agent;
  std::string prefix;
};
struct DenyOnceSegment {};
struct DenyAlwaysSegment {
  DecisionScope scope = DecisionScope::Agent;
  std::string prefix;
};
using SegmentDecision = std::variant<AllowOnceSegment, AllowAlwaysSegment, DenyOnceSegment, DenyAlwaysSegment>;

// A decision list answers the request's segments by position. One of another length is
// refused before anything is applied: a short list would leave segments unanswered that
// would otherwise run as if allowed.
Status check_decisions_match_segments(std::span<const SegmentDecision> decisions, std::size_t segment_count);

}  // namespace vexa::assistant::tools

namespace vexa::json {

template <>
inline constexpr auto describe<assistant::tools::DecisionScope> =
    enumeration<assistant::tools::DecisionScope>("DecisionScope", {"agent"});

template <>
inline constexpr auto describe<assistant::tools::DenyPathGrant> = record<assistant::tools::DenyPathGrant>("Deny");
template <>
inline constexpr auto describe<assistant::tools::AllowOncePathGrant> = record<assistant::tools::AllowOncePathGrant>(
    "AllowOnce", req("path", &assistant::tools::AllowOncePathGrant::path),
    req("access", &assistant::tools::AllowOncePathGrant::access));
template <>
inline constexpr auto describe<assistant::tools::AllowAlwaysPathGrant> = record<assistant::tools::AllowAlwaysPathGrant>(
    "AllowAlways", req("path", &assistant::tools::AllowAlwaysPathGrant::path),
    req("access", &assistant::tools::AllowAlwaysPathGrant::access),
    req("scope", &assistant::tools::AllowAlwaysPathGrant::scope));
template <>
inline constexpr auto describe<assistant::tools::PathGrantDecision> = tagged<assistant::tools::PathGrantDecision>(
    "PathGrantDecision", "kind", alt<assistant::tools::DenyPathGrant>("deny", "Deny"),
    alt<assistant::tools::AllowOncePathGrant>("allowOnce", "AllowOnce"),
    alt<assistant::tools::AllowAlwaysPathGrant>("allowAlways", "AllowAlways"));

template <>
inline constexpr auto describe<assistant::tools::AllowOnceSegment> = record<assistant::tools::AllowOnceSegment>("AllowOnce");
template <>
inline constexpr auto describe<assistant::tools::AllowAlwaysSegment> = record<assistant::tools::AllowAlwaysSegment>(
    "AllowAlways", req("scope", &assistant::tools::AllowAlwaysSegment::scope),
    req("prefix", &assistant::tools::AllowAlwaysSegment::prefix));
template <>
inline constexpr auto describe<assistant::tools::DenyOnceSegment> = record<assistant::tools::DenyOnceSegment>("DenyOnce");
template <>
inline constexpr auto describe<assistant::tools::DenyAlwaysSegment> = record<assistant::tools::DenyAlwaysSegment>(
    "DenyAlways", req("scope", &assistant::tools::DenyAlwaysSegment::scope),
    req("prefix", &assistant::tools::DenyAlwaysSegment::prefix));
template <>
inline constexpr auto describe<assistant::tools::SegmentDecision> = tagged<assistant::tools::SegmentDecision>(
    "SegmentDecision", "kind", alt<assistant::tools::AllowOnceSegment>("allowOnce", "AllowOnce"),
    alt<assistant::tools::AllowAlwaysSegment>("allowAlways", "AllowAlways"),
    alt<assistant::tools::DenyOnceSegment>("denyOnce", "DenyOnce"),
    alt<assistant::tools::DenyAlwaysSegment>("denyAlways", "DenyAlways"));

}  // namespace vexa::json
