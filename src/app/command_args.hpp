#pragma once
// Command handlers made from a body and its argument list:
//
//   CommandOutcome workspace_set_title(CommandCall& c) {
//     return sync_command<&set_title_body, Req<std::string, "workspaceId">, Req<std::string, "title">>(c);
//   }
//
// Arguments are read by key in the listed order; the first one that fails answers
// "invalid args `{key}` for command `{name}`: {cause}" and the body does not run.
// A body takes the AppState and the argument values and answers a value, a Result or
// a Status (its error's kind goes beside the text), or a `RawJson` (already
// written JSON text).
#include <algorithm>
#include <expected>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>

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
  static CommandArgWire wire() { return {K.view(), true, &typeid(T)}; }
};
template <class T, Key K>
struct Opt {
  using type = std::optional<T>;
  static type read(const CommandCall& c) { return opt_arg<T>(c, K.view()); }
  static CommandArgWire wire() { return {K.view(), false, &typeid(T)}; }
};
// An optional unsigned integer named "usize" in messages.
template <Key K>
struct OptUsize {
  using type = std::optional<std::uint64_t>;
  static type read(const CommandCall& c) { return opt_arg<std::uint64_t>(c, K.view(), "usize"); }
  static CommandArgWire wire() { return {K.view(), false, &typeid(std::uint64_t)}; }
};
template <Key K>
struct Chan {
  using type = Channel;
  static Channel read(const CommandCall& c) { return channel_arg(c, K.view()); }
  static CommandArgWire wire() { return {K.view(), true, nullptr}; }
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

template <class R>
struct expected_value {
  using type = R;
};
template <class T, class E>
struct expected_value<std::expected<T, E>> {
  using type = T;
};

// Tells what the handler reads and what its body answers.
template <class R, class... A>
void tell_wire(CommandWire& w) {
  using V = typename expected_value<R>::type;
  w.args = {A::wire()...};
  if constexpr (std::is_same_v<V, CommandOutcome> || std::is_same_v<V, RawJson>) w.result = nullptr;
  else w.result = &typeid(V);
  w.told = true;
}

template <class... A>
std::tuple<typename A::type...> read_args(const CommandCall& c) {
  // A braced list evaluates left to right: the arguments are read in their listed order.
  return std::tuple<typename A::type...>{A::read(c)...};
}
}  // namespace detail

template <auto Body, class... A>
CommandOutcome sync_command(CommandCall& c) {
  if (c.wire) {
    detail::tell_wire<std::remove_cvref_t<decltype(Body(c.state, std::declval<typename A::type>()...))>, A...>(*c.wire);
    return ok_null();
  }
  auto args = detail::read_args<A...>(c);
  return std::apply([&](auto&&... a) { return detail::to_outcome(Body(c.state, std::move(a)...)); }, std::move(args));
}

template <auto Body, class... A>
rt::Task<CommandOutcome> async_command(CommandCall& c) {
  if (c.wire) {
    using Awaited = std::remove_cvref_t<decltype(Body(c.state, std::declval<typename A::type>()...))>;
    detail::tell_wire<typename Awaited::value_type, A...>(*c.wire);
    co_return ok_null();
  }
  auto args = detail::read_args<A...>(c);
  auto result = co_await std::apply([&](auto&&... a) { return Body(c.state, std::move(a)...); }, std::move(args));
  co_return detail::to_outcome(std::move(result));
}

}  // namespace vexa
