/*
 * Runs one sequence of store, read and delete calls against the in-memory store and against the
 * real keyring, then checks secret hints and the messages shown when no keyring can be reached.
 * The sequence works on an account name of its own and deletes what it wrote. The keyring run
 * needs a session bus and skips without one. The failure test starts a private bus and runs a
 * separate probe program against it, so that the changed bus address stays in the child's
 * environment.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/credential_store.hpp"
#include "platform/process.hpp"

namespace vexa::platform {
namespace credential_store_test {
namespace {

namespace fs = std::filesystem;

// The process id and clock count keep the entry apart from those of other runs. A failed ASSERT
// leaves check_store() early and may leave entries in a real keyring, and a new name keeps them
// out of the next run.
std::string unique_account(std::string_view what) {
  return fmt::format("provider-connection::test-{}-{}-{}", what, ::getpid(),
                     std::chrono::steady_clock::now().time_since_epoch().count());
}

// The entry's value, none, or the error text marked as such.
std::optional<std::string> value(const Result<std::optional<std::string>>& r) {
  // Folding a failure into a marked string lets one comparison tell a value, no value and an error
  // apart, and a mismatch prints the error's text.
  return r ? *r : std::optional<std::string>("error: " + r.error().text);
}

std::string outcome(const Status& s) { return s ? "ok" : s.error().text; }

// The behaviour every store shares; run against the memory store and the real keyring.
void check_store(CredentialStore& store) {
  auto account = unique_account("store");

  // A missing entry is no error: reading succeeds without a value, and deleting succeeds too.
  EXPECT_EQ(value(read_provider_secret(store, account)), std::nullopt);
  EXPECT_EQ(outcome(delete_provider_secret(store, account)), "ok");

  ASSERT_EQ(outcome(store_provider_secret(store, account, "sk-first")), "ok");
  // A second store under the same account replaces the first value and does not fail as a
  // duplicate.
  ASSERT_EQ(outcome(store_provider_secret(store, account, "sk-second")), "ok");
  EXPECT_EQ(value(read_provider_secret(store, account)), "sk-second");

  // The same account under the other service is another entry.
  EXPECT_EQ(value(read_mcp_secret(store, account)), std::nullopt);
  ASSERT_EQ(outcome(store_mcp_secret(store, account, "mcp-value")), "ok");
  EXPECT_EQ(value(read_mcp_secret(store, account)), "mcp-value");
  EXPECT_EQ(value(read_provider_secret(store, account)), "sk-second");

  ASSERT_EQ(outcome(delete_provider_secret(store, account)), "ok");
  EXPECT_EQ(value(read_provider_secret(store, account)), std::nullopt);
  EXPECT_EQ(value(read_mcp_secret(store, account)), "mcp-value");
  ASSERT_EQ(outcome(delete_mcp_secret(store, account)), "ok");
  EXPECT_EQ(value(read_mcp_secret(store, account)), std::nullopt);

  // Kept byte for byte: multi-byte characters, line breaks, an embedded NUL.
  const char raw[] = "k\xC3\xA9y\n\"quoted\"\t\0tail";
  // The length is given explicitly because building the string from the pointer alone would stop
  // at the embedded NUL and lose "tail".
  const std::string odd(raw, sizeof raw - 1);
  ASSERT_EQ(outcome(store_mcp_secret(store, account, odd)), "ok");
  EXPECT_EQ(value(read_mcp_secret(store, account)), odd);
  ASSERT_EQ(outcome(delete_mcp_secret(store, account)), "ok");

  auto empty = read_provider_secret(store, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "Attribute account is invalid: cannot be empty");
  // 0xFF never occurs in UTF-8, so this account name cannot be stored as text.
  EXPECT_FALSE(store_provider_secret(store, "bad\xFF", "x"));
}

TEST(SecretHint, LastFourCharactersOfLongEnoughSecrets) {
  // A hint takes at least eight characters, counted as UTF-8 characters and not bytes. The fifth
  // case has eight characters in 15 bytes, and its last four make a hint of 11 bytes.
  struct Case {
    std::string secret;
    std::optional<std::string> hint;
  } cases[] = {
      {"", std::nullopt},
      {"1234567", std::nullopt},
      {"12345678", "5678"},
      {"sk-abcdefghijklmnop", "mnop"},
      {"abcd\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91\xC3\xBC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91\xC3\xBC"},
      // Seven characters although more than eight bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_hint(c.secret), c.hint) << c.secret;
}

TEST(MemoryStore, ReadsWritesAndDeletesEntries) { check_store(*memory_store()); }

TEST(SecretServiceStore, ReadsWritesAndDeletesEntriesInTheKeyring) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "No D-Bus session: run under scripts/test.sh (dbus-run-session + gnome-keyring)";
  check_store(*secret_service_store());
}

// The environment variable wins over the directory fixed at build time, so the probe can be run
// from another place.
std::string probe_path() {
  const char* dir = std::getenv("VEXA_BIN_DIR");
  return (fs::path(dir ? dir : VEXA_BINARY_DIR) / "credential_probe").string();
}

// The probe's stderr is discarded so that the result is its standard output alone. A probe that
// did not start gives a text of its own, which the comparisons then show.
std::string run_probe(const std::string& bus_address) {
  auto r = run_to_completion(
      Command{.argv = {probe_path()}, .env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address}}, .stderr_mode = Stdio::null},
      {.timeout = std::chrono::seconds(60)});
  if (!r) return "probe failed to start: " + r.error().text;
  return r->stdout_bytes;
}

TEST(SecretServiceStore, BusWithoutSecretServiceIsAClearError) {
  auto daemon = find_program("dbus-daemon");
  if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed";
  // mkdtemp() replaces the X characters in place, so it needs a writable string and not a literal.
  std::string tmpl = (fs::temp_directory_path() / "vexa-bus-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  // No service directories: nothing can be activated, so org.freedesktop.secrets stays absent.
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << dir.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  // The daemon prints its address to descriptor 1, the pipe read below, and --nofork keeps it the
  // direct child that the handle refers to.
  auto bus = spawn(Command{
      .argv = {daemon->string(), "--config-file=" + (dir / "bus.conf").string(), "--print-address=1", "--nofork"},
      .stderr_mode = Stdio::null});
  ASSERT_TRUE(bus) << bus.error();
  int out = bus->take_stdout_fd();
  // Reading up to the line break also waits for the bus to come up. If the daemon exits early the
  // read ends and the address stays empty, which the check below catches.
  std::string address;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') address += c;
  ::close(out);
  ASSERT_FALSE(address.empty());

  // Each says what a user without a desktop session can do.
  const std::string way =
      "Without a desktop session (over SSH, on a server), start VEXA with \"bash "
      "scripts/keyring_session.sh bash scripts/run.sh\" in its source folder: it unlocks your "
      "login keyring for the run.";
  const std::string none =
      "Couldn't access platform secure storage: no Secret Service is running (install and unlock "
      "gnome-keyring or KWallet). " +
      way;
  // The bus works but nobody owns the secrets service, and all three operations have to give the
  // same message.
  auto lines = run_probe(address);
  EXPECT_EQ(lines, "read: " + none + "\nwrite: " + none + "\nremove: " + none + "\n");

  // Here the bus itself cannot be reached. The reason in parentheses comes from the D-Bus side, so
  // only the text before and after it is compared.
  auto unreachable = run_probe("unix:path=" + (dir / "no-such-socket").string());
  EXPECT_NE(unreachable.find("read: Couldn't access platform secure storage: no Secret Service is reachable because "
                             "the D-Bus session bus is unavailable ("),
            std::string::npos)
      << unreachable;
  EXPECT_NE(unreachable.find("). " + way + "\nwrite: "), std::string::npos) << unreachable;
  // The comparison above is not exact, so the absence of the secret from the output is checked on
  // its own.
  EXPECT_EQ(unreachable.find("probe-secret-value"), std::string::npos);

  // Gives up the handle to the daemon before the directory with its socket and configuration is
  // removed.
  bus = Process();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace credential_store_test
}  // namespace vexa::platform
