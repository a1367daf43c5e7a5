// The question whether a name has an owner, asked of a real dbus-daemon of the test's own
// over the connection kept to it: the answer follows the bus as names come and go and as the
// bus itself is started anew at the same address.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "assistant/sandbox/session_bus.hpp"
#include "platform/process.hpp"
#include "support/line_child.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::sandbox {
namespace session_bus_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa::testing::LineChild;
using vexa::testing::ScopedEnv;
using vexa::testing::TempDir;

constexpr std::string_view kProbe = "org.vexa.test.Probe";

struct SessionBus : ::testing::Test {
  TempDir dir;
  std::string tag = dir.path().filename().string();
  std::string path_address = "unix:path=" + (dir / "bus").string();
  std::string abstract_address = "unix:abstract=vexa-bus-test-" + tag;
  std::optional<LineChild> daemon;

  void SetUp() override {
    if (!platform::find_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>" << path_address << "</listen><listen>"
                                    << abstract_address
                                    << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                       "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                       "</busconfig>\n";
    start_daemon();
  }
  void start_daemon() {
    fs::remove(dir / "bus");
    auto d = LineChild::start(
        {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address"});
    ASSERT_TRUE(d) << d.error();
    daemon.emplace(std::move(*d));
    ASSERT_TRUE(daemon->read_line(30s)) << "dbus-daemon did not start";
  }
  // A program owning `kProbe` on the bus until it goes.
  std::optional<LineChild> owner() {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", path_address);
    auto p =
        LineChild::start({"/usr/bin/python3", (fs::path(VEXA_SOURCE_DIR) / "tests/reliability/bus_names.py").string(),
                          (dir / "record").string(), std::string(kProbe)});
    if (!p) return std::nullopt;
    if (p->read_line(60s) != "ready") return std::nullopt;
    return std::move(*p);
  }
  // What the bus answers once it has seen the owner go (it notices a closed connection
  // when it next reads it).
  std::optional<bool> answer_once_settled(const std::string& address, bool settled) {
    std::optional<bool> got;
    for (int i = 0; i < 500; ++i) {
      got = bus_name_has_owner(address, kProbe);
      if (got == settled) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }
};

TEST_F(SessionBus, TheAnswerFollowsTheNameAsItsOwnerComesAndGoes) {
  for (const auto& address : {path_address, abstract_address}) EXPECT_EQ(bus_name_has_owner(address, kProbe), false);
  {
    auto held = owner();
    ASSERT_TRUE(held) << "bus_names.py did not take the name";
    for (const auto& address : {path_address, abstract_address}) EXPECT_EQ(bus_name_has_owner(address, kProbe), true);
  }
  EXPECT_EQ(answer_once_settled(path_address, false), false);
  // The bus's own name always has its owner.
  EXPECT_EQ(bus_name_has_owner(path_address, "org.freedesktop.DBus"), true);
}

TEST_F(SessionBus, ABusStartedAnewAtTheAddressIsAskedOverANewConnection) {
  ASSERT_EQ(bus_name_has_owner(path_address, kProbe), false);
  daemon.reset();  // the kept connection is closed by the bus going away
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  auto held = owner();
  ASSERT_TRUE(held);
  EXPECT_EQ(bus_name_has_owner(path_address, kProbe), true);
}

TEST_F(SessionBus, WhatCannotBeAskedHasNoAnswer) {
  const std::string escaped = "unix:path=" + (dir / "b%75s").string();  // "%75" is "u"
  EXPECT_EQ(bus_name_has_owner(escaped, "org.freedesktop.DBus"), true)
      << "an escaped address is read as the bus reads it";
  const std::string cases[] = {
      "unix:path=" + (dir / "no-bus-here").string(),
      "tcp:host=127.0.0.1,port=9",
      "unix:path=",
      "unix:path=" + (dir / "bus").string() + "%zz",
      "",
  };
  for (const auto& address : cases) EXPECT_EQ(bus_name_has_owner(address, kProbe), std::nullopt) << address;
  // The first address the bus answers at, among several.
  EXPECT_EQ(bus_name_has_owner(cases[0] + ";" + path_address, "org.freedesktop.DBus"), true);
}

}  // namespace
}  // namespace session_bus_test
}  // namespace vexa::assistant::sandbox
