/*
 * Pairs the displayable part of a waiting question, without its reply channel, with the JSON
 * description it is written by.
 */
#pragma once
// A waiting ask_user question as a page that loads its session shows it again.
#include <optional>
#include <string>
#include <vector>

#include "assistant/tools/params/params.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::decisions {

struct PendingAskUserQuestion {
  std::string pending_id;
  std::string question;
  std::vector<tools::AskUserOption> options;
  bool multi_select = false;
  std::optional<std::string> extra_context;
};

}  // namespace vexa::assistant::decisions

namespace vexa::json {
// The JSON names are given apart from the members: renaming a member leaves the payload as it is,
// while changing a string here changes what the page has to read.
template <>
inline constexpr auto describe<assistant::decisions::PendingAskUserQuestion> =
    record<assistant::decisions::PendingAskUserQuestion>(
        "PendingAskUserQuestion", req("pendingId", &assistant::decisions::PendingAskUserQuestion::pending_id),
        req("question", &assistant::decisions::PendingAskUserQuestion::question),
        req("options", &assistant::decisions::PendingAskUserQuestion::options),
        req("multiSelect", &assistant::decisions::PendingAskUserQuestion::multi_select),
        opt("extraContext", &assistant::decisions::PendingAskUserQuestion::extra_context));
}  // namespace vexa::json
