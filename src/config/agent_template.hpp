/*
 * Describes a built-in agent template in two shapes: one as stored, with bare skill slugs and
 * snake_case keys for its defaults, and one for the listing, with full skill ids and camelCase
 * keys.
 */
#pragma once
// The built-in agent templates as their texts hold them, and as the listing shows them.
#include <string>
#include <vector>

#include "config/capabilities.hpp"
#include "json/codec.hpp"

namespace vexa::config {

// The slugs carry no source id, since `ensure_bundled_skill_source` generates that id for each
// configuration and a built-in text cannot know it.
struct BundledAgentTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> default_skill_slugs;
  ExecutionCapabilityConfig default_execution;
};

struct AgentTemplateView {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> default_skill_ids;  // "<bundled source id>:<slug>"
  ExecutionCapabilityConfig default_execution;
};

}  // namespace vexa::config

namespace vexa::json {

template <>
inline constexpr auto describe<config::BundledAgentTemplate> = record<config::BundledAgentTemplate>(
    "BundledAgentTemplate", req("id", &config::BundledAgentTemplate::id),
    req("name", &config::BundledAgentTemplate::name), req("description", &config::BundledAgentTemplate::description),
    def("default_skill_slugs", &config::BundledAgentTemplate::default_skill_slugs),
    def("default_execution", &config::BundledAgentTemplate::default_execution));

// Both defaults are required here, while a stored template may leave them out and then reads as no
// skills and default capabilities.
template <>
inline constexpr auto describe<config::AgentTemplateView> = record<config::AgentTemplateView>(
    "AgentTemplateView", req("id", &config::AgentTemplateView::id), req("name", &config::AgentTemplateView::name),
    req("description", &config::AgentTemplateView::description),
    req("defaultSkillIds", &config::AgentTemplateView::default_skill_ids),
    req("defaultExecution", &config::AgentTemplateView::default_execution));

}  // namespace vexa::json
