#pragma once
// Reading the messages of a terminal's channel in tests and benchmarks.
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa::testing {

// Standard, padded base64 to bytes.
inline std::string base64_bytes(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// What one channel message says: output bytes, or the end with its code.
struct TerminalMessage {
  bool exit = false;
  std::string bytes;
  std::optional<std::uint32_t> code;
};

inline TerminalMessage read_terminal_message(const nlohmann::json& m) {
  TerminalMessage out;
  if (m.value("type", "") == "exit") {
    out.exit = true;
    if (m.contains("code") && !m["code"].is_null()) out.code = m["code"].get<std::uint32_t>();
  } else {
    out.bytes = base64_bytes(m.value("dataB64", ""));
  }
  return out;
}

}  // namespace vexa::testing
