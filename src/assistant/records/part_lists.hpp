#pragma once
// What a message's content holds of one kind of part, in part order.
#include <string>
#include <vector>

#include "assistant/records/message.hpp"

namespace vexa::assistant::records {

// The three keep their given names, numbered by the kind of part they read: 0 text, 1
// thinking, 2 tool use (its call id).
std::vector<std::string> collect_variant_texts_0(const std::vector<ContentPart>& parts);  // text of text parts
std::vector<std::string> collect_variant_texts_1(const std::vector<ContentPart>& parts);  // text of thinking parts
std::vector<std::string> collect_variant_texts_2(const std::vector<ContentPart>& parts);  // tool_call_id of tool uses
// Every part except text parts with an empty text.
std::vector<ContentPart> collect_cli_turn_parts(const std::vector<ContentPart>& parts);

}  // namespace vexa::assistant::records
