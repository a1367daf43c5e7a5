/*
 * Keeps a process-wide list of secrets and masks them in text. Adding takes the lock exclusively,
 * while redaction shares it, so several texts can be scanned at once. The atomic flag spares
 * redaction the lock while nothing is stored.
 */
#include "util/redact.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vexa {
namespace {

constexpr std::size_t kShortest = 8;
constexpr std::string_view kMark = "[redacted]";

std::shared_mutex g_mutex;
std::vector<std::string> g_secrets;  // longest first, so a key that holds another is replaced whole
std::atomic<bool> g_any{false};

}  // namespace

void remember_secret(std::string_view secret) {
  if (secret.size() < kShortest) return;
  std::unique_lock lock(g_mutex);
  if (std::find(g_secrets.begin(), g_secrets.end(), secret) != g_secrets.end()) return;
  auto at =
      std::find_if(g_secrets.begin(), g_secrets.end(), [&](const std::string& s) { return s.size() < secret.size(); });
  g_secrets.insert(at, std::string(secret));
  g_any = true;
}

std::string redact_secrets(std::string text) {
  if (!g_any || text.size() < kShortest) return text;
  std::shared_lock lock(g_mutex);
  // The search resumes after the inserted mark; otherwise a secret such as "redacted" would be
  // found inside it again and the loop would not end.
  for (const auto& secret : g_secrets)
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size()))
      text.replace(at, secret.size(), kMark);
  return text;
}

}  // namespace vexa
