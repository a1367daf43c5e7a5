#pragma once
// Which stored statuses count as still going, table by table: the one place the rule is
// written. `records::is_active` and the SQL of the repository, the restart repair and the
// commands read it. The assistant tables store a status as JSON text (quotes included),
// workspace tasks store it bare; the SQL lists below are fixed text built at compile time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa::db {

// Queued, running and waiting-for-tool runs keep their session busy.
inline constexpr std::array<std::string_view, 3> kActiveRunStatuses{"queued", "running", "waiting_for_tool"};
// Pending and running tool calls are unfinished.
inline constexpr std::array<std::string_view, 2> kUnfinishedToolCallStatuses{"pending", "running"};
inline constexpr std::array<std::string_view, 1> kRunningCompactionStatuses{"running"};
inline constexpr std::array<std::string_view, 1> kRunningTaskStatuses{"running"};

// SQL text of a length known at compile time, joined with `+`. It lives as long as the
// constant holding it, so the statement cache may keep its view.
template <std::size_t N>
struct SqlText {
  std::array<char, N> chars{};

  constexpr SqlText() = default;
  template <std::size_t M>
    requires(M == N + 1)
  constexpr SqlText(const char (&s)[M]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars.data(), N}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
};
template <std::size_t M>
SqlText(const char (&)[M]) -> SqlText<M - 1>;

template <std::size_t A, std::size_t B>
constexpr SqlText<A + B> operator+(const SqlText<A>& a, const SqlText<B>& b) {
  SqlText<A + B> out;
  for (std::size_t i = 0; i < A; ++i) out.chars[i] = a.chars[i];
  for (std::size_t i = 0; i < B; ++i) out.chars[A + i] = b.chars[i];
  return out;
}

enum class StoredAs : std::uint8_t { Bare, JsonText };

// The statuses as the operand of an SQL `IN`: ('"queued"', '"running"') for JSON text,
// ('running') bare. Only lowercase letters and underscores may be named.
template <const auto& Names, StoredAs Form>
constexpr auto sql_in_list() {
  constexpr std::size_t quotes = Form == StoredAs::JsonText ? 4 : 2;
  constexpr std::size_t n = [] {
    std::size_t len = 2;
    for (std::size_t i = 0; i < Names.size(); ++i) len += (i == 0 ? 0 : 2) + quotes + Names[i].size();
    return len;
  }();
  static_assert([] {
    for (std::string_view name : Names)
      for (char ch : name)
        if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
    return !Names.empty();
  }());
  SqlText<n> out;
  std::size_t at = 0;
  auto put = [&](char ch) { out.chars[at++] = ch; };
  put('(');
  for (std::size_t i = 0; i < Names.size(); ++i) {
    if (i != 0) {
      put(',');
      put(' ');
    }
    put('\'');
    if (Form == StoredAs::JsonText) put('"');
    for (char ch : Names[i]) put(ch);
    if (Form == StoredAs::JsonText) put('"');
    put('\'');
  }
  put(')');
  return out;
}

inline constexpr auto kActiveRunsIn = sql_in_list<kActiveRunStatuses, StoredAs::JsonText>();
inline constexpr auto kUnfinishedToolCallsIn = sql_in_list<kUnfinishedToolCallStatuses, StoredAs::JsonText>();
inline constexpr auto kRunningCompactionsIn = sql_in_list<kRunningCompactionStatuses, StoredAs::JsonText>();
inline constexpr auto kRunningTasksIn = sql_in_list<kRunningTaskStatuses, StoredAs::Bare>();

}  // namespace vexa::db
