#include "commands/terminal_records.hpp"

#include <openssl/evp.h>

namespace vexa::commands {

TerminalEvent terminal_output(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = 0;
  if (!bytes.empty())
    n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return TerminalOutput{std::move(out)};
}

std::string serialize_terminal_event(const TerminalEvent& e) { return json::to_compact(e); }

std::string terminal_output_json(std::string_view bytes) {
  constexpr std::string_view head = R"({"type":"output","dataB64":")";
  std::string out(head.size() + 4 * ((bytes.size() + 2) / 3) + 2, '\0');
  out.replace(0, head.size(), head);
  int n = 0;
  if (!bytes.empty())
    n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + head.size()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(head.size() + static_cast<std::size_t>(n));
  out += "\"}";
  return out;
}

}  // namespace vexa::commands
