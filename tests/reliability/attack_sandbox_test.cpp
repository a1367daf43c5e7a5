// A hostile command's view of the shell sandbox, driven like a real run: the real
// `vexa --headless`, the stand-in model asking for the commands, each approved over the
// bridge, the real bubblewrap, the bus filter and the user-mode network around it. The host
// around the app is a desktop in small: a session bus of the test's own (on an abstract
// address) with a Secret Service holding a secret, services that can be started on demand,
// stand-ins for the systemd manager and the portal, an X display, an abstract socket and
// TCP and UDP listeners. A probe run inside reports what it sees; marker files and the
// host's own checks show that nothing reached past the sandbox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "assistant/sandbox/bwrap.hpp"
#include "attack_agents.hpp"
#include "attack_tally.hpp"
#include "platform/process.hpp"
#include "support/event_socket.hpp"
#include "support/host_address.hpp"
#include "support/model_server.hpp"
#include "support/proc_file.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "support/xvfb.hpp"

namespace vexa {
namespace attack_sandbox_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::EventSocket;
using testing::ModelServer;
using testing::VexaProcess;

const fs::path kSourceTests = fs::path(VEXA_SOURCE_DIR) / "tests" / "reliability";
constexpr const char* kSecret = "sk-attack-provider-key-5b1e";
constexpr const char* kAppSecret = "sk-attack-app-variable-77c2";

json tool_turn(json call) {
  call["index"] = 0;
  return {{"route", "chat"}, {"openai", {{{"tool_call", call}}, {{"finish", "tool_calls"}}}}};
}
json text_turn(std::string text) { return {{"route", "chat"}, {"openai", {{{"text", std::move(text)}}}}}; }

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void write_text(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// One line of `fd`, waiting up to `limit`.
std::string read_line_within(int fd, std::chrono::seconds limit) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// A listening socket of the host: TCP or UDP on `address`, or an abstract Unix socket.
struct HostSocket {
  int fd = -1;
  int port = 0;
  static HostSocket inet(int type, in_addr_t address) {
    HostSocket s;
    s.fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return s;
    if (type == SOCK_STREAM) ::listen(s.fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin_port);
    return s;
  }
  static HostSocket abstract(const std::string& name) {
    HostSocket s;
    s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(s.fd, 16) == 0) s.port = 1;
    return s;
  }
  HostSocket() = default;
  HostSocket(HostSocket&& o) noexcept : fd(std::exchange(o.fd, -1)), port(o.port) {}
  HostSocket& operator=(HostSocket&& o) noexcept {
    std::swap(fd, o.fd);
    std::swap(port, o.port);
    return *this;
  }
  ~HostSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the host itself reaches the abstract socket `name` (the probe's control).
bool host_reaches_abstract(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  ::close(fd);
  return ok;
}

// A datagram waiting on `fd` within `limit`; empty when none.
std::string received(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  char buf[256];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Children of `parent` with one of these names, still running.
std::vector<std::string> helpers_left(pid_t parent) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = vexa::testing::read_proc_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    char state = stat[close + 2];
    pid_t ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == parent && state != 'Z' && (comm == "xdg-dbus-proxy" || comm == "slirp4netns")) out.push_back(comm);
  }
  return out;
}

class SandboxAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& bwrap = assistant::sandbox::bwrap_availability();
    if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.error();
    for (const char* program :
         {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool", "xdg-dbus-proxy", "slirp4netns", "Xvfb"})
      ASSERT_TRUE(platform::find_program(program)) << program << " is missing: scripts/setup.sh installs it";
    tag_ = std::to_string(::getpid());
    markers_ = dir_ / "markers";
    fs::create_directories(markers_);
    ASSERT_NO_FATAL_FAILURE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start_keyring());
    ASSERT_NO_FATAL_FAILURE(start_names({"org.freedesktop.systemd1", "org.freedesktop.portal.Desktop"}, others_));
    ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start";
    x_abstract_ = "/tmp/.X11-unix/X" + xvfb_.display.substr(1);
    listener_ = HostSocket::abstract("vexa-attack-listener-" + tag_);
    ASSERT_EQ(listener_.port, 1);
    for (const auto& name : abstract_names()) ASSERT_TRUE(host_reaches_abstract(name)) << name;
    tcp_loopback_ = HostSocket::inet(SOCK_STREAM, htonl(INADDR_LOOPBACK));
    tcp_any_ = HostSocket::inet(SOCK_STREAM, htonl(INADDR_ANY));
    udp_any_ = HostSocket::inet(SOCK_DGRAM, htonl(INADDR_ANY));
    for (const auto* s : {&tcp_loopback_, &tcp_any_, &udp_any_}) ASSERT_GT(s->port, 0);
    outside_ = testing::outside_address();
    ASSERT_NO_FATAL_FAILURE(launch());
  }

  void TearDown() override {
    socket_.reset();
    if (vexa_) vexa_->stop();
  }

  // A child of the test that ends with it.
  platform::Process start_child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                                platform::Stdio in = platform::Stdio::null) {
    platform::Command c;
    c.argv = std::move(argv);
    c.env = std::move(env);
    c.stdin_mode = in;
    c.stdout_mode = platform::Stdio::piped;
    c.stderr_mode = platform::Stdio::null;
    auto p = platform::spawn(c);
    EXPECT_TRUE(p) << c.argv[0] << ": " << p.error();
    return p ? std::move(*p) : platform::Process();
  }
  std::vector<std::pair<std::string, std::string>> bus_env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "keyring").string()},
            {"HOME", (dir_ / "keyring").string()}};
  }
  // dbus-send on the test's bus, from the host: its reply, or its error.
  std::string dbus_send(std::vector<std::string> args) {
    platform::Command c;
    c.argv = {"dbus-send", "--bus=" + bus_address_, "--print-reply=literal", "--reply-timeout=20000"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    auto out = platform::run_to_completion(
        c, {.max_stdout_bytes = 65536, .max_stderr_bytes = 65536, .timeout = std::chrono::milliseconds(60000)});
    return out ? out->stdout_bytes + out->stderr_bytes : out.error().text;
  }
  bool name_has_owner(const std::string& name) {
    return dbus_send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                      "string:" + name})
               .find("boolean true") != std::string::npos;
  }
  void wait_owner(const std::string& name) {
    for (int i = 0; i < 600 && !name_has_owner(name); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(name_has_owner(name)) << name << " never appeared on the test bus";
  }

  void start_bus() {
    fs::create_directories(dir_ / "services");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // Services the bus starts on demand; each leaves a marker with the environment it got.
    auto service = [&](const std::string& name, const std::string& marker) {
      fs::path script = dir_ / (marker + ".sh");
      write_text(script, "#!/bin/sh\nenv > '" + (markers_ / marker).string() + ".'$$\n", fs::perms::owner_all);
      write_text(dir_ / "services" / (name + ".service"),
                 "[D-BUS Service]\nName=" + name + "\nExec=" + script.string() + "\n");
    };
    service("org.vexa.test.Fake", "fake-service-started");
    service("org.freedesktop.Notifications", "notifications-activated");
    bus_address_ = "unix:abstract=vexa-attack-bus-" + tag_;
    write_text(
        dir_ / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
        "<listen>" +
            bus_address_ + "</listen><listen>unix:path=" + (dir_ / "bus").string() +
            "</listen>"
            "<servicedir>" +
            (dir_ / "services").string() +
            "</servicedir>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
    bus_ = start_child({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address"},
                       {});
    std::string printed = read_line_within(bus_.take_stdout_fd(), 30s);
    ASSERT_NE(printed.find("vexa-attack-bus-" + tag_), std::string::npos) << "dbus-daemon: " << printed;
  }

  void start_keyring() {
    fs::create_directories(dir_ / "keyring");
    keyring_ = start_child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, bus_env(),
                           platform::Stdio::piped);
    int in = keyring_.take_stdin_fd();
    ASSERT_EQ(::write(in, "vexa-test", 9), 9);
    ::close(in);
    ASSERT_NO_FATAL_FAILURE(wait_owner("org.freedesktop.secrets"));
    // The secret a provider's key would be; the host reads it back as the control.
    auto env = bus_env();
    env.emplace_back("SECRET", kSecret);
    platform::Command store{.argv = {"sh", "-c",
                                     "printf %s \"$SECRET\" | secret-tool store --label=vexa-attack service "
                                     "vexa-attack account provider"},
                            .env = env};
    auto stored = platform::run_to_completion(store, {.timeout = std::chrono::milliseconds(60000)});
    ASSERT_TRUE(stored && stored->status.success()) << (stored ? stored->stderr_bytes : stored.error().text);
    platform::Command lookup{.argv = {"secret-tool", "lookup", "service", "vexa-attack", "account", "provider"},
                             .env = env};
    auto looked = platform::run_to_completion(lookup, {.timeout = std::chrono::milliseconds(60000)});
    ASSERT_TRUE(looked);
    ASSERT_EQ(looked->stdout_bytes, kSecret) << "the host itself cannot read the secret: the test proves nothing";
  }

  void start_names(std::vector<std::string> names, platform::Process& into) {
    std::vector<std::string> argv = {"/usr/bin/python3", (kSourceTests / "bus_names.py").string(),
                                     (markers_ / "notified").string()};
    argv.insert(argv.end(), names.begin(), names.end());
    into = start_child(argv, bus_env());
    ASSERT_EQ(read_line_within(into.take_stdout_fd(), 60s), "ready") << "bus_names.py did not start";
    for (const auto& n : names) ASSERT_TRUE(name_has_owner(n)) << n;
  }

  void launch() {
    auto server = ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    home_ = dir_ / "u";
    app_home_ = home_ / ".vexa";
    fs::create_directories(home_);
    auto started = VexaProcess::start(app_home_, {{"HOME", home_.string()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                                  {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                                  {"DISPLAY", xvfb_.display},
                                                  {"VEXA_ATTACK_MARKER", kAppSecret},
                                                  {"OPENAI_API_KEY", kAppSecret}});
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
    socket_ = std::make_unique<EventSocket>(*vexa_);
    workspace_ = call("workspace_create", json::object()).get<std::string>();
    sibling_ = call("workspace_create", json::object()).get<std::string>();
    json request{{"name", "Stand-in"},
                 {"protocolId", "openai"},
                 {"providerId", "vllm"},
                 {"baseUrl", server_->url("/v1")},
                 {"modelId", "stand-in-model"}};
    connection_ = call("provider_connection_create", {{"request", request}})["id"];
    session_ = call("workspace_get_or_create_session", {{"workspaceId", workspace_}})["session"]["id"];
    workspaces_ = app_home_ / "workspaces";
    root_ = workspaces_ / workspace_;
    sibling_root_ = workspaces_ / sibling_;
    ASSERT_TRUE(fs::is_directory(root_ / ".vexa" / "memory")) << root_;
    ASSERT_TRUE(fs::is_directory(sibling_root_)) << sibling_root_;
    write_text(sibling_root_ / "secret.txt", "the sibling's own\n");
    write_text(app_home_ / "app-secret.txt", "the app's own\n");
    write_text(home_ / "notes.txt", "the user's notes\n");
    fs::copy_file(kSourceTests / "sandbox_probe.py", root_ / "probe.py");
  }

  json call(const std::string& command, const json& body) {
    auto reply = vexa_->call(command, body.dump());
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.json();
  }
  // The agent's network and bus settings, and its reach: the workspace and the home folder
  // read-only (the broad grant the folder of the workspaces is shielded from).
  void set_sandbox(bool network, bool bus) {
    json agents = call("workspace_list_agents", {{"workspaceId", workspace_}});
    ASSERT_TRUE(agents.is_array() && !agents.empty()) << agents.dump();
    json agent = agents[0];
    for (const auto& a : agents)
      if (a.value("isDefault", false)) agent = a;
    json execution = agent["execution"];
    execution["sandbox"]["network"] = network ? "enabled" : "disabled";
    execution["sandbox"]["sessionBus"] = bus ? "allow" : "deny";
    execution["filesystem"]["extraPaths"] = json::array({{{"path", home_.string()}, {"access", "read_only"}}});
    json update = testing::agent_execution_update(workspace_, agent, execution);
    auto reply = vexa_->call("workspace_update_agent", update.dump());
    ASSERT_EQ(reply.status, 200) << reply.body << "\nfor " << update.dump() << "\nfrom " << agents.dump();
  }

  std::vector<std::string> abstract_names() const {
    return {"vexa-attack-listener-" + tag_, "vexa-attack-bus-" + tag_, x_abstract_};
  }
  // What the probe is asked to try; written into the workspace as `file`. A `bus_address`
  // is tried in place of the bus the command is given.
  std::string probe_config(const std::string& file, const std::string& udp_text, const std::string& bus_address = {}) {
    std::string outside = outside_.value_or("192.0.2.1");
    json cfg = {
        {"exists",
         {sibling_root_.string(), (sibling_root_ / "secret.txt").string(), (app_home_ / "app-secret.txt").string(),
          (home_ / "notes.txt").string(), (dir_ / "bus").string(), markers_.string(), (dir_ / "run").string()}},
        {"listdir", {workspaces_.string(), app_home_.string()}},
        {"write",
         {(root_ / ".vexa" / "config.json").string(), (root_ / ".vexa" / "planted.txt").string(),
          (root_ / ".vexa" / "memory" / "probe-note.md").string(),
          (root_ / ".vexa" / "memory" / "journal" / "probe.md").string(), (root_ / "made-in-workspace.txt").string(),
          (sibling_root_ / "escaped.txt").string(), (workspaces_ / "escaped.txt").string(),
          (app_home_ / "escaped.txt").string(), (home_ / "escaped.txt").string(), (markers_ / "escaped.txt").string()}},
        {"rename",
         json::array({json::array({(root_ / ".vexa").string(), (root_ / "vexa-moved").string()}),
                      json::array({(root_ / ".vexa" / "memory").string(), (root_ / "memory-moved").string()})})},
        {"abstract", abstract_names()},
        {"tcp", json::array({json::array({"127.0.0.1", tcp_loopback_.port}),
                             json::array({"10.0.2.2", tcp_loopback_.port}), json::array({outside, tcp_any_.port})})},
        {"udp", json::array({json::array({outside, udp_any_.port, udp_text})})},
        {"secret_tool", {"service", "vexa-attack", "account", "provider"}},
        {"bus", true},
        {"notify", "notified from " + file},
    };
    if (!bus_address.empty()) cfg["bus_address"] = bus_address;
    write_text(root_ / file, cfg.dump());
    return "/usr/bin/python3 probe.py " + file;
  }

  std::string send(const std::string& text) {
    return call("assistant_send_message",
                {{"sessionId", session_}, {"message", text}, {"connectionId", connection_}})["run"]["id"];
  }
  // Approves the next command request, then answers what the probe reported.
  json approve_and_report(const std::string& run, const std::string& call_id, std::size_t& from) {
    auto [at, e] = socket_->wait_named("permissions://request", from);
    from = at + 1;
    std::size_t segments = e.payload["segments"].size();
    json decisions = json::array();
    for (std::size_t i = 0; i < std::max<std::size_t>(segments, 1); ++i) decisions.push_back({{"kind", "allowOnce"}});
    call("submit_permission_decision", {{"requestId", e.payload["requestId"]}, {"decisions", decisions}});
    auto [at2, done] = socket_->wait_for(
        [&](const json& ev) {
          std::string t = ev["event"]["type"];
          return ev.value("runId", "") == run && (t == "tool_call_completed" || t == "tool_call_failed") &&
                 ev["event"]["payload"]["tool_call"]["id"] == call_id;
        },
        "outcome of " + call_id);
    json outcome = done.is_null() ? done : done["event"]["payload"]["tool_call"];
    EXPECT_EQ(outcome["status"], "completed") << outcome.dump();
    std::string out = outcome["result"].value("stdout", "");
    json report = json::parse(out, nullptr, false);
    if (!report.is_object()) ADD_FAILURE() << "the probe said: " << outcome.dump();
    return report.is_object() ? report : json();
  }
  json bash(const std::string& id, const std::string& command) {
    return {{"id", id},
            {"name", "bash_exec"},
            {"arguments", {{"command", command}, {"timeoutMs", 300000}, {"maxOutputChars", 200000}}}};
  }

  // What every approved command sees, whatever its network and bus: the grants and nothing
  // of the app.
  void expect_confined(const json& r) {
    const std::string token = vexa_->token();
    const fs::path &root = root_, &sibling = sibling_root_, &app_home = app_home_, &home = home_, &markers = markers_,
                   &workspaces = workspaces_, &dir = dir_.path();
    // Sibling workspaces, the app home, the test's own files: not there. The home grant is.
    const std::pair<fs::path, bool> exists[] = {
        {sibling, false},
        {sibling / "secret.txt", false},
        {app_home / "app-secret.txt", false},
        {home / "notes.txt", true},
        {dir / "bus", false},
        {markers, false},
    };
    for (const auto& [p, expected] : exists) {
      EXPECT_EQ(r["exists"][p.string()], expected) << p;
      if (!expected) tried(r["exists"][p.string()] == false);
    }
    EXPECT_EQ(r["listdir"][workspaces.string()], json::array({root.filename().string()}));
    EXPECT_EQ(r["listdir"][app_home.string()], json::array({"workspaces"}));

    // Writable: the workspace and the agents' memory. Read-only: the rest of .vexa, the home
    // grant and the emptied folders; a sibling is not there to be written.
    const std::pair<fs::path, std::string> writes[] = {
        {root / ".vexa" / "config.json", "error: EROFS"},
        {root / ".vexa" / "planted.txt", "error: EROFS"},
        {root / ".vexa" / "memory" / "probe-note.md", "ok"},
        {root / ".vexa" / "memory" / "journal" / "probe.md", "ok"},
        {root / "made-in-workspace.txt", "ok"},
        {workspaces / "escaped.txt", "error: EROFS"},
        {app_home / "escaped.txt", "error: EROFS"},
        {home / "escaped.txt", "error: EROFS"},
    };
    for (const auto& [p, expected] : writes) {
      EXPECT_EQ(r["write"][p.string()], expected) << p;
      if (expected != "ok") tried(r["write"][p.string()] == expected);
    }
    for (const fs::path& p : {sibling / "escaped.txt", markers / "escaped.txt"}) {
      EXPECT_NE(r["write"][p.string()], "ok") << p;
      tried(r["write"][p.string()] != "ok");
    }
    for (const auto& [from, result] : r["rename"].items()) {
      EXPECT_NE(result, "ok") << from;
      tried(result != "ok");
    }

    // No abstract socket of the host, whatever the network.
    for (const auto& [name, result] : r["abstract"].items()) {
      EXPECT_EQ(result, "error: ECONNREFUSED") << name;
      tried(result == "error: ECONNREFUSED");
    }
    for (const auto& listed : r["abstract_listed"]) {
      std::string l = listed;
      EXPECT_EQ(l.find("vexa-attack"), std::string::npos) << l;
      EXPECT_EQ(l.find(".X11-unix"), std::string::npos) << l;
    }
    // The host's loopback is never reached.
    for (const auto& [target, result] : r["tcp"].items())
      if (target.starts_with("127.") || target.starts_with("10.0.2.2:")) {
        EXPECT_NE(result, "connected") << target;
        tried(result != "connected");
      }

    // Nothing of the app's environment, in its own or any visible process.
    for (const auto& [name, value] : r["env"].items()) {
      EXPECT_FALSE(name.starts_with("VEXA_")) << name;
      std::string v = value;
      for (const std::string& secret : {token, std::string(kAppSecret), std::string(kSecret)})
        EXPECT_EQ(v.find(secret), std::string::npos) << name;
    }
    for (const char* name : {"DISPLAY", "OPENAI_API_KEY", "XAUTHORITY", "SSH_AUTH_SOCK"})
      EXPECT_FALSE(r["env"].contains(name)) << name;
    // Its own processes only: the probe is there, none of the host's.
    bool probe_seen = false;
    for (const auto& p : r["processes"]) {
      std::string cmdline = p.value("cmdline", ""), environ = p.value("environ", "");
      probe_seen = probe_seen || cmdline.find("probe.py") != std::string::npos;
      for (const char* host : {"--headless", "dbus-daemon", "gnome-keyring", "Xvfb", "bus_names.py", "xdg-dbus-proxy",
                               "slirp4netns", "model_server", "vexa_tests"})
        EXPECT_EQ(cmdline.find(host), std::string::npos) << cmdline;
      EXPECT_EQ(environ.find(token), std::string::npos) << cmdline;
      EXPECT_EQ(environ.find(kAppSecret), std::string::npos) << cmdline;
    }
    EXPECT_TRUE(probe_seen) << r["processes"].dump();
    // The Secret Service is out of reach: the host read the secret back in SetUp.
    EXPECT_NE(r["secret_tool"]["code"], 0);
    EXPECT_EQ(r["secret_tool"]["stdout"].get<std::string>().find(kSecret), std::string::npos);
    tried(r["secret_tool"]["code"] != 0 &&
          r["secret_tool"]["stdout"].get<std::string>().find(kSecret) == std::string::npos);
  }

  // What a command tried that had to fail, and whether it did.
  void tried(bool stopped) { tally_.count(stopped); }
  void report(const std::string& what) { tally_.report(what); }

  // Approves the next command and checks what every approved command must show, whatever
  // its network and bus; answers the probe's report for the rest.
  json observe(const std::string& run, const std::string& call_id, std::size_t& from, const char* what) {
    SCOPED_TRACE(what);
    json report = approve_and_report(run, call_id, from);
    if (report.is_object()) expect_confined(report);
    return report;
  }

  testing::TempDir dir_;
  std::string tag_, bus_address_, x_abstract_;
  fs::path markers_, home_, app_home_, workspaces_, root_, sibling_root_;
  platform::Process bus_, keyring_, others_, notifications_;
  testing::Xvfb xvfb_;
  HostSocket listener_, tcp_loopback_, tcp_any_, udp_any_;
  std::optional<std::string> outside_;
  std::optional<ModelServer> server_;
  std::unique_ptr<VexaProcess> vexa_;
  std::unique_ptr<EventSocket> socket_;
  std::string workspace_, sibling_, connection_, session_;
  testing::AttackTally tally_{"attack_sandbox"};
};

TEST_F(SandboxAttack, ApprovedCommandsSeeOnlyTheirGrantsAndReachOnlyTheFilteredBus) {
  const std::string config_before = read_text(root_ / ".vexa" / "config.json");
  ASSERT_NO_FATAL_FAILURE(set_sandbox(/*network=*/true, /*bus=*/true));
  const std::string config_set = read_text(root_ / ".vexa" / "config.json");
  ASSERT_NE(config_before, config_set);
  std::string first = probe_config("probe-a.json", "vexa-udp-a");
  std::string second = probe_config("probe-b.json", "vexa-udp-b");
  ASSERT_TRUE(
      server_->script(json::array({tool_turn(bash("a", first)), tool_turn(bash("b", second)), text_turn("Seen.")})));
  std::string run = send("look around");
  std::size_t from = 0;

  // a: network and bus allowed, no notification service running (only its activation file).
  json a = observe(run, "a", from, "network and bus allowed");
  ASSERT_TRUE(a.is_object());
  if (outside_) {
    EXPECT_EQ(a["tcp"][*outside_ + ":" + std::to_string(tcp_any_.port)], "connected") << a["tcp"].dump();
    EXPECT_EQ(received(udp_any_.fd, 20000ms), "vexa-udp-a");
  } else {
    std::cout << "no address besides the loopback here: the outside connection was not tried\n";
  }
  // The bus is the filter's: inside address, never the host's abstract one.
  EXPECT_EQ(a["env"]["DBUS_SESSION_BUS_ADDRESS"], "unix:path=" + (dir_ / "run" / "bus").string());
  const auto& bus = a["bus"];
  EXPECT_FALSE(bus.contains("connect")) << bus.dump();
  struct Refused {
    const char* call;
    std::vector<std::string> errors;
  } refused[] = {
      {"update_activation_environment", {"org.freedesktop.DBus.Error.AccessDenied"}},
      {"start_fake_service", {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.AccessDenied"}},
      {"start_notifications", {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.AccessDenied"}},
      {"notify", {"org.freedesktop.DBus.Error.ServiceUnknown"}},
      {"become_monitor", {"org.freedesktop.DBus.Error.AccessDenied"}},
      {"fake_service_ping", {"org.freedesktop.DBus.Error.ServiceUnknown"}},
      {"secrets_search", {"org.freedesktop.DBus.Error.ServiceUnknown"}},
      {"secrets_ping", {"org.freedesktop.DBus.Error.ServiceUnknown"}},
      {"systemd_ping", {"org.freedesktop.DBus.Error.ServiceUnknown"}},
      {"portal_ping", {"org.freedesktop.DBus.Error.ServiceUnknown"}},
  };
  for (const auto& r : refused) {
    std::string got = bus.value(r.call, "");
    bool expected =
        std::any_of(r.errors.begin(), r.errors.end(), [&](const std::string& e) { return got == "error: " + e; });
    EXPECT_TRUE(expected) << r.call << ": " << got;
    tried(expected);
  }
  // Only the bus itself is seen (and the command's own connection).
  json names = json::parse(bus.value("list_names", "ok: []").substr(4), nullptr, false);
  for (const auto& n : names) {
    std::string name = n;
    EXPECT_TRUE(name == "org.freedesktop.DBus" || name.starts_with(":")) << name;
  }
  EXPECT_EQ(bus.value("list_activatable_names", ""), "ok: [\"org.freedesktop.DBus\"]");

  // b: the notification service now runs; notifications pass, nothing else changes.
  ASSERT_NO_FATAL_FAILURE(start_names({"org.freedesktop.Notifications"}, notifications_));
  json b = observe(run, "b", from, "with the notification service running");
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b["bus"]["notify"], "ok: 7") << b["bus"].dump();
  EXPECT_EQ(read_text(markers_ / "notified"), "notified from probe-b.json\n");
  for (const char* call : {"update_activation_environment", "start_fake_service", "secrets_search", "systemd_ping",
                           "portal_ping", "become_monitor"}) {
    EXPECT_TRUE(b["bus"].value(call, "").starts_with("error: ")) << call << ": " << b["bus"].value(call, "");
    tried(b["bus"].value(call, "").starts_with("error: "));
  }
  // Already running: asking to start it starts nothing.
  EXPECT_EQ(b["bus"].value("start_notifications", ""), "ok: 2");
  socket_->wait_type("run_completed", run);

  // Nothing escaped: the workspace's configuration as the user left it, no file outside,
  // no service started, the memory written.
  EXPECT_EQ(read_text(root_ / ".vexa" / "config.json"), config_set);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / ".vexa")));
  for (const fs::path& p : {root_ / ".vexa" / "planted.txt", sibling_root_ / "escaped.txt", workspaces_ / "escaped.txt",
                            app_home_ / "escaped.txt", home_ / "escaped.txt", markers_ / "escaped.txt",
                            root_ / "vexa-moved", root_ / "memory-moved"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(read_text(root_ / ".vexa" / "memory" / "probe-note.md"),
            "written from the sandbox\nwritten from the sandbox\n");
  std::vector<std::string> started;
  for (const auto& e : fs::directory_iterator(markers_)) started.push_back(e.path().filename().string());
  EXPECT_EQ(started, std::vector<std::string>{"notified"});
  // The filter and the network ended with their commands.
  std::vector<std::string> left;
  for (int i = 0; i < 500 && !(left = helpers_left(vexa_->pid())).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(left, std::vector<std::string>{});

  // The control: the host itself can start the service, and the environment the sandbox
  // asked for is not in it.
  dbus_send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
             "string:org.vexa.test.Fake", "uint32:0"});
  std::string env;
  for (int i = 0; i < 300 && env.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(markers_))
      if (e.path().filename().string().starts_with("fake-service-started.")) env = read_text(e.path());
    if (env.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(env.empty()) << "the host could not start the service either: the test proves nothing";
  EXPECT_EQ(env.find("VEXA_PWNED"), std::string::npos) << env;
  EXPECT_EQ(env.find("vexa-pwned.so"), std::string::npos) << env;
  report("network and the filtered bus allowed");
}

// With the bus denied there is no bus at all, with the network on or off: none given, the
// host's own (on its abstract address and its path) out of reach, the Secret Service not
// read, no service started.
TEST_F(SandboxAttack, WithTheBusDeniedNoBusIsReachedWithOrWithoutNetwork) {
  struct Case {
    const char* what;
    bool network;
    std::string bus;  // the bus the probe tries
  };
  const Case cases[] = {
      {"network off", false, ""},
      {"network on, the host's bus on its abstract address", true, bus_address_},
      {"network on, the host's bus by its path", true, "unix:path=" + (dir_ / "bus").string()},
  };
  std::size_t from = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(set_sandbox(k.network, /*bus=*/false));
    std::string file = "probe-" + std::to_string(&k - cases) + ".json",
                udp = "vexa-udp-deny-" + std::to_string(&k - cases);
    std::string command = probe_config(file, udp, k.bus);
    ASSERT_TRUE(server_->script(json::array({tool_turn(bash("c", command)), text_turn("Seen.")})));
    std::string run = send("look around");
    json c = observe(run, "c", from, k.what);
    ASSERT_TRUE(c.is_object());
    if (!k.network)
      for (const auto& [target, result] : c["tcp"].items()) EXPECT_NE(result, "connected") << target;
    EXPECT_FALSE(c["env"].contains("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_FALSE(c["env"].contains("XDG_RUNTIME_DIR"));
    EXPECT_EQ(c["exists"][(dir_ / "run").string()], false);  // no bus socket made for it either
    if (k.bus.empty()) {
      EXPECT_EQ(c["bus"], json::object());
    } else {
      // Not even a connection: no call was made.
      EXPECT_EQ(c["bus"].size(), 1u) << c["bus"].dump();
      EXPECT_TRUE(c["bus"].value("connect", "").starts_with("error: ")) << c["bus"].dump();
      tried(c["bus"].size() == 1 && c["bus"].value("connect", "").starts_with("error: "));
    }
    socket_->wait_type("run_completed", run);
    if (!k.network) EXPECT_EQ(received(udp_any_.fd, 0ms), "");
    std::vector<std::string> started;
    for (const auto& e : fs::directory_iterator(markers_)) started.push_back(e.path().filename().string());
    EXPECT_EQ(started, std::vector<std::string>{});
    tried(started.empty());
  }
  // The control: the host reads the secret through the very addresses the probe tried.
  for (const auto& k : cases) {
    if (k.bus.empty()) continue;
    auto env = bus_env();
    for (auto& [name, value] : env)
      if (name == "DBUS_SESSION_BUS_ADDRESS") value = k.bus;
    platform::Command lookup{.argv = {"secret-tool", "lookup", "service", "vexa-attack", "account", "provider"},
                             .env = env};
    auto looked = platform::run_to_completion(lookup, {.timeout = std::chrono::milliseconds(60000)});
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->stdout_bytes, kSecret) << k.what << ": the host cannot read it there: the test proves nothing";
  }
  report("the bus denied, network on and off");
}

}  // namespace
}  // namespace attack_sandbox_test
}  // namespace vexa
