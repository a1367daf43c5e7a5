/*
 * Decides from a URL's scheme and origin whether the window may go there. Origins are reduced to
 * one lower-case text form with an explicit port, so that comparing them is a plain string
 * comparison. URLs that do not parse and schemes not listed are refused.
 */
#include "platform/navigation_policy.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace vexa::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

std::string origin_of(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || (u->scheme_id() != boost::urls::scheme::http && u->scheme_id() != boost::urls::scheme::https) ||
      !u->has_authority())
    return {};
  auto scheme = lower(u->scheme());
  auto host = lower(u->encoded_host());
  std::string port = u->has_port() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");
  return fmt::format("{}://{}:{}", scheme, host, port);
}

NavigationVerdict classify_navigation(std::string_view url, std::string_view bridge_origin, bool new_window,
                                      bool user_gesture, const ExternalUrlFilter& allow_external) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return NavigationVerdict::refuse;
  auto scheme = lower(u->scheme());
  if (scheme == "http" || scheme == "https") {
    // The bridge origin must already be in origin_of's form, port included, or nothing matches.
    if (!bridge_origin.empty() && origin_of(url) == bridge_origin)
      return new_window ? NavigationVerdict::refuse : NavigationVerdict::stay;
  } else if (!new_window && scheme == "about") {
    // Empty and srcdoc frames (the sandboxed HTML preview) have no content of their own.
    auto what = lower(u->path());
    return what == "blank" || what == "srcdoc" ? NavigationVerdict::stay : NavigationVerdict::refuse;
  } else if (!new_window && scheme == "blob") {
    auto inner = u->path();
    return !bridge_origin.empty() && origin_of(inner) == bridge_origin ? NavigationVerdict::stay
                                                                       : NavigationVerdict::refuse;
  } else if (scheme != "mailto") {
    return NavigationVerdict::refuse;
  }
  // Reached by mailto and by http(s) URLs outside the bridge; an unset filter refuses them.
  return user_gesture && allow_external && allow_external(url) ? NavigationVerdict::open_external
                                                               : NavigationVerdict::refuse;
}

}  // namespace vexa::platform
