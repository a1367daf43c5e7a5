#pragma once
// A waiting ask_user question as a page that loads its session shows it again.
#include <optional>
#include <string>
#include <vector>

#include "assistant/tools/params/params.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::tools {

struct PendingAskUserQuestion {
  std::string pending_id;
  std::string question;
  std::vector<AskUserOption> options;
  bool multi_select = false;
  std::optional<std::string> extra_context;
};

}  // namespace vexa::assistant::tools

namespace vexa::json {
template <>
inline constexpr auto describe<assistant::tools::PendingAskUserQuestion> =
    record<assistant::tools::PendingAskUserQuestion>(
        "PendingAskUserQuestion", req("pendingId", &assistant::tools::PendingAskUserQuestion::pending_id),
        req("question", &assistant::tools::PendingAskUserQuestion::question),
        req("options", &assistant::tools::PendingAskUserQuestion::options),
        req("multiSelect", &assistant::tools::PendingAskUserQuestion::multi_select),
        opt("extraContext", &assistant::tools::PendingAskUserQuestion::extra_context));
}  // namespace vexa::json
