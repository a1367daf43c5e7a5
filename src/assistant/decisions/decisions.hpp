/*
 * Models each kind of answer as a struct of its own and joins them into two variants, one for path
 * grants and one for command segments. The JSON descriptions further down map a "kind" string to
 * the matching alternative, so code that receives a decision can branch on the type held. A path
 * grant is answered by one decision, a shell request by a list with one decision per segment,
 * whose length has to be checked before the list is used.
 */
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

namespace vexa::assistant::decisions {

// To whom a lasting decision applies: the agent that asked.
enum class DecisionScope : std::uint8_t { Agent };

// Carries no data, the type alone is the answer. As the first alternative it is also what a
// default-constructed PathGrantDecision holds.
struct DenyPathGrant {};
// Names its own path and access, so the answer can be read without the request at hand.
struct AllowOncePathGrant {
  std::string path;
  // ReadOnly unless set, so a value built in code without an access does not ask for more than
  // reading.
  config::FilesystemPathAccess access = config::FilesystemPathAccess::ReadOnly;
};
// Same fields as the one-time grant plus the scope; being a separate type, it cannot be mistaken
// for a one-time grant when the variant is visited.
struct AllowAlwaysPathGrant {
  std::string path;
  config::FilesystemPathAccess access = config::FilesystemPathAccess::ReadOnly;
  DecisionScope scope = DecisionScope::Agent;
};
using PathGrantDecision = std::variant<DenyPathGrant, AllowOncePathGrant, AllowAlwaysPathGrant>;

// As the first alternative of SegmentDecision this is what a default-constructed one holds, so
// reordering the variant changes that default.
struct AllowOnceSegment {};
// Lasting answers carry a scope and a prefix, where the one-time answers need neither because
// their position in the list already names the segment.
struct AllowAlwaysSegment {
  DecisionScope scope = DecisionScope::Agent;
  std::string prefix;
};
struct DenyOnceSegment {};
// Has the same fields as AllowAlwaysSegment, so only the type tells the two apart; code that
// handles both must branch on the alternative and not on the content.
struct DenyAlwaysSegment {
  DecisionScope scope = DecisionScope::Agent;
  std::string prefix;
};
using SegmentDecision = std::variant<AllowOnceSegment, AllowAlwaysSegment, DenyOnceSegment, DenyAlwaysSegment>;

// A decision list answers the request's segments by position. One of another length is
// refused before anything is applied: a short list would leave segments unanswered that
// would otherwise run as if allowed.
Status check_decisions_match_segments(std::span<const SegmentDecision> decisions, std::size_t segment_count);

}  // namespace vexa::assistant::decisions

namespace vexa::json {

// The language requires a specialization to be declared before a use that would instantiate it, so
// the descriptions stand in the same header as the types. The strings follow the order of the
// enumerators: a new scope needs its name at the same position.
template <>
inline constexpr auto describe<assistant::decisions::DecisionScope> =
    enumeration<assistant::decisions::DecisionScope>("DecisionScope", {"agent"});

template <>
inline constexpr auto describe<assistant::decisions::DenyPathGrant> =
    record<assistant::decisions::DenyPathGrant>("Deny");
template <>
inline constexpr auto describe<assistant::decisions::AllowOncePathGrant> =
    record<assistant::decisions::AllowOncePathGrant>("AllowOnce",
                                                     req("path", &assistant::decisions::AllowOncePathGrant::path),
                                                     req("access", &assistant::decisions::AllowOncePathGrant::access));
template <>
inline constexpr auto describe<assistant::decisions::AllowAlwaysPathGrant> =
    record<assistant::decisions::AllowAlwaysPathGrant>(
        "AllowAlways", req("path", &assistant::decisions::AllowAlwaysPathGrant::path),
        req("access", &assistant::decisions::AllowAlwaysPathGrant::access),
        req("scope", &assistant::decisions::AllowAlwaysPathGrant::scope));
// The alternative is chosen by the string under "kind": "allowOnce" gives an AllowOncePathGrant. A
// new alternative of the variant needs its alt entry here as well as a record of its own.
template <>
inline constexpr auto describe<assistant::decisions::PathGrantDecision> =
    tagged<assistant::decisions::PathGrantDecision>(
        "PathGrantDecision", "kind", alt<assistant::decisions::DenyPathGrant>("deny", "Deny"),
        alt<assistant::decisions::AllowOncePathGrant>("allowOnce", "AllowOnce"),
        alt<assistant::decisions::AllowAlwaysPathGrant>("allowAlways", "AllowAlways"));

// The record names "AllowOnce" and "AllowAlways" occur for path grants too; the C++ types and the
// enclosing union keep them apart.
template <>
inline constexpr auto describe<assistant::decisions::AllowOnceSegment> =
    record<assistant::decisions::AllowOnceSegment>("AllowOnce");
template <>
inline constexpr auto describe<assistant::decisions::AllowAlwaysSegment> =
    record<assistant::decisions::AllowAlwaysSegment>("AllowAlways",
                                                     req("scope", &assistant::decisions::AllowAlwaysSegment::scope),
                                                     req("prefix", &assistant::decisions::AllowAlwaysSegment::prefix));
template <>
inline constexpr auto describe<assistant::decisions::DenyOnceSegment> =
    record<assistant::decisions::DenyOnceSegment>("DenyOnce");
template <>
inline constexpr auto describe<assistant::decisions::DenyAlwaysSegment> =
    record<assistant::decisions::DenyAlwaysSegment>("DenyAlways",
                                                    req("scope", &assistant::decisions::DenyAlwaysSegment::scope),
                                                    req("prefix", &assistant::decisions::DenyAlwaysSegment::prefix));
// For example, {"kind":"allowAlways","scope":"agent","prefix":"git status"} is read as an
// AllowAlwaysSegment, and the same object with "denyAlways" as a DenyAlwaysSegment.
template <>
inline constexpr auto describe<assistant::decisions::SegmentDecision> = tagged<assistant::decisions::SegmentDecision>(
    "SegmentDecision", "kind", alt<assistant::decisions::AllowOnceSegment>("allowOnce", "AllowOnce"),
    alt<assistant::decisions::AllowAlwaysSegment>("allowAlways", "AllowAlways"),
    alt<assistant::decisions::DenyOnceSegment>("denyOnce", "DenyOnce"),
    alt<assistant::decisions::DenyAlwaysSegment>("denyAlways", "DenyAlways"));

}  // namespace vexa::json
