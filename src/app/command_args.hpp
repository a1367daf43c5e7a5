#pragma once
// Command handlers made from a body and its argument list:
//
//   CommandOutcome workspace_set_title(CommandCall& c) {
//     return sync_command<&set_title_body, Req<std::string, "workspaceId">, Req<std::string, "title">>(c);
//   }
//
// Arguments are read by key in the listed order; the first one that fails answers
// "invalid args `{key}` for command `{name}`: {cause}" and the body does not run.
// A body takes the AppState and the argument values and answers a value, a Result,
// a Status, an Expected (its error's kind goes beside the text) or a `RawJson` (already
// written JSON text).
#include <algorithm>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa {

template <std::size_t N>
struct Key {
  char s[N];
  constexpr Key(const char (&v)[N]) { std::copy_n(v, N, s); }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

template <class T, Key K>
struct Req {
  using type = T;
  static T read(const CommandCall& c) { return arg<T>(c, K.view()); }
};
template <class T, Key K>
struct Opt {
  using type = std::optional<T>;
  static type read(const CommandCall& c) { return opt_arg<T>(c, K.view()); }
};
// An optional unsigned integer named "usize" in messages.
template <Key K>
struct OptUsize {
  using type = std::optional<std::uint64_t>;
  static type read(const CommandCall& c) { return opt_arg<std::uint64_t>(c, K.view(), "usize"); }
};
template <Key K>
struct Chan {
  using type = Channel;
  static Channel read(const CommandCall& c) { return channel_arg(c, K.view()); }
};

// JSON text a body has already written (large results are written in one pass).
struct RawJson {
  std::string text;
};

namespace detail {
template <class R>
CommandOutcome to_outcome(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, CommandOutcome>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_same_v<T, Status>) {
    return r ? ok_null() : error_text(r.error());
  } else if constexpr (std::is_same_v<T, Expected<void>>) {
    return r ? ok_null() : error_of(r.error());
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return ok_json(std::move(r.text));
  } else if constexpr (requires {
                         r.has_value();
                         r.error();
                         typename T::value_type;
                       }) {
    if (!r) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.error())>, Error>) return error_of(r.error());
      else return error_text(r.error());
    }
    return to_outcome(std::move(*r));
  } else {
    return ok_json(json::to_compact(r));
  }
}

template <class... A>
std::tuple<typename A::type...> read_args(const CommandCall& c) {
  // A braced list evaluates left to right: the arguments are read in their listed order.
  return std::tuple<typename A::type...>{A::read(c)...};
}
}  // namespace detail

template <auto Body, class... A>
CommandOutcome sync_command(CommandCall& c) {
  auto args = detail::read_args<A...>(c);
  return std::apply([&](auto&&... a) { return detail::to_outcome(Body(c.state, std::move(a)...)); }, std::move(args));
}

template <auto Body, class... A>
rt::Task<CommandOutcome> async_command(CommandCall& c) {
  auto args = detail::read_args<A...>(c);
  auto result = co_await std::apply([&](auto&&... a) { return Body(c.state, std::move(a)...); }, std::move(args));
  co_return detail::to_outcome(std::move(result));
}

}  // namespace vexa
