#pragma once
// A message's content as its column holds it.
#include <string_view>
#include <vector>

#include "assistant/records/message.hpp"
#include "util/result.hpp"

namespace vexa::assistant::records {

// The parts of a stored content column, as parse_json_column reads them (its results and
// its errors, "Failed to parse message content: ..."). The text the writer stores is read
// straight into the parts, without the tree of the whole list: a page of messages reads
// that text for every row.
Result<std::vector<ContentPart>> parse_content_column(std::string_view text);

}  // namespace vexa::assistant::records
