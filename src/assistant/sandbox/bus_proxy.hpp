#pragma once
// The session bus as a sandboxed command reaches it: xdg-dbus-proxy on the host, started
// for the one command, filtering. Through it go notifications and nothing else: no name
// is seen or called but the notification service, and none of the bus's own calls that
// change the activation environment or start services.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_io.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant::sandbox {

inline constexpr std::string_view kNotificationService = "org.freedesktop.Notifications";

// The proxy's command line; it reports ready on descriptor 3 and ends when that closes.
// The notification service may be called only when `notifications`.
std::vector<std::string> bus_proxy_argv(const std::filesystem::path& program, const std::string& upstream,
                                        const std::filesystem::path& socket, bool notifications);

// Whether a program owns the notification service's name on the bus now (asked over the
// connection kept to that bus, session_bus.hpp; false when it cannot tell). Only then may commands talk to it: the
// proxy lets a call to an allowed name start its service, so an absent one is not offered.
rt::Task<bool> notification_service_running(const std::string& upstream);

// A running proxy; it ends when this goes (or `stop` ends it first).
struct BusProxy {
  platform::Process process;
  std::optional<platform::Pipe> sync;  // closing it tells the proxy to end
  std::filesystem::path socket;
};

// Starts the proxy of `upstream` listening on `socket` and waits until it listens.
rt::Task<Result<BusProxy>> start_bus_proxy(const std::string& upstream, const std::filesystem::path& socket);
rt::Task<void> stop_bus_proxy(BusProxy& proxy);

// The error of a command not run because the filter could not start (`why`).
std::string bus_proxy_error(std::string_view why);

}  // namespace vexa::assistant::sandbox
