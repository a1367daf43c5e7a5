#pragma once
// Script entries for the stand-in model server's chat route: one call as the model names
// it, a turn that makes the calls (in order) and ends asking for their results, and a turn
// that answers in text.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::testing {

inline nlohmann::json openai_tool_call(std::string id, std::string name, nlohmann::json args) {
  return {{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", std::move(args)}};
}
inline nlohmann::json openai_tool_turn(std::vector<nlohmann::json> calls) {
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    calls[i]["index"] = i;
    items.push_back({{"tool_call", calls[i]}});
  }
  items.push_back({{"finish", "tool_calls"}});
  return {{"route", "chat"}, {"openai", items}};
}
inline nlohmann::json openai_text_turn(std::string text) {
  return {{"route", "chat"}, {"openai", {{{"text", std::move(text)}}}}};
}

}  // namespace vexa::testing
