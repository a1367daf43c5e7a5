#pragma once
// Whether a name has an owner on a session bus, asked over one connection per bus that is
// made on the first question and kept: no program is started per command. The bus answers
// in order, so the answer is the bus's state when it was asked.
#include <optional>
#include <string>
#include <string_view>

namespace vexa::assistant::sandbox {

// The bus's answer to NameHasOwner for `name`; none when the bus at `address` cannot be
// reached or asked within five seconds, or is spoken of by a transport other than a Unix
// socket (a path or an abstract name). Blocks: call it off the I/O threads.
std::optional<bool> bus_name_has_owner(const std::string& address, std::string_view name);

}  // namespace vexa::assistant::sandbox
