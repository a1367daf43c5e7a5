/*
 * Writes the terminal's channel messages as JSON, with a hand-written path for output that encodes
 * straight into the caller's string instead of going through the general serializer.
 */
#include "commands/terminal_records.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace vexa::commands {

std::string serialize_terminal_event(const TerminalEvent& e) { return json::to_compact(e); }

// Base64 turns each started group of 3 bytes into 4 characters: 4 bytes make 2 groups, so 8
// characters plus the 30 of the empty message give 38.
std::size_t terminal_output_json_size(std::size_t bytes) {
  constexpr std::string_view empty = R"({"type":"output","dataB64":""})";
  return empty.size() + 4 * ((bytes + 2) / 3);
}

void append_terminal_output_json(std::string& out, std::string_view bytes) {
  constexpr std::string_view head = R"({"type":"output","dataB64":")";
  const std::size_t at = out.size();
  out.resize(at + terminal_output_json_size(bytes.size()));
  char* p = out.data() + at;
  p = std::copy(head.begin(), head.end(), p);
  int n = 0;
  // The encoder also writes a closing NUL, which fits in the room reserved for the quote and
  // brace. Empty input skips the call and leaves n at 0.
  if (!bytes.empty())
    n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p), reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
  p += n;  // over the NUL the encoder wrote after its text
  *p++ = '"';
  *p++ = '}';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace vexa::commands
