#pragma once
// Where a navigation of the window may go: the bridge origin stays, chosen links leave
// for the system's handler, everything else is refused.
#include <functional>
#include <string>
#include <string_view>

namespace vexa::platform {

enum class NavigationVerdict { stay, open_external, refuse };

using ExternalUrlFilter = std::function<bool(std::string_view url)>;

// "http://127.0.0.1:<port>" of a page URL; empty when it is not an http URL.
std::string origin_of(std::string_view url);

// `new_window`: the page asked for another window, which is never opened; only
// external links may go out of it. `user_gesture`: the navigation comes from the user's own
// click or key; a link leaves for the system's handler only then, so a script (in the page
// or in a frame, such as the HTML preview's) cannot send one out by itself.
NavigationVerdict classify_navigation(std::string_view url, std::string_view bridge_origin, bool new_window,
                                      bool user_gesture, const ExternalUrlFilter& allow_external);

}  // namespace vexa::platform
