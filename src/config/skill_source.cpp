/*
 * Copies a configured source into the record the commands answer with, marked read-only for every
 * source, and supplies the JSON default of `enabled`.
 */
#include "config/skill_source.hpp"

namespace vexa::config {

SkillSourceView skill_source_view(const SkillSourceConfig& source, std::optional<std::string> managed_kind) {
  return SkillSourceView{source.id,         source.name,       source.enabled,          source.source,
                         source.created_at, source.updated_at, std::move(managed_kind), true};
}

namespace detail {
void set_true(bool& v) { v = true; }
}  // namespace detail

}  // namespace vexa::config
