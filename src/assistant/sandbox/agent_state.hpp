#pragma once
// What a CLI agent's wall makes of the agent's own state (config::CliAgentState): its
// folders seen through a layer of the turn's own, of which only what it needs across turns
// is kept (kKeptAcrossTurns: its sessions' transcripts, its refreshed sign-in); its files
// as a copy for the turn; its user's settings folders read-only (and, where it writes into
// its settings folder on every start, a folder of VEXA's own in their place that shows the
// user's entries); and its settings in its folders held: those there read-only, those not
// there never made (by the guard), with whatever its settings name that lies in its folders
// (the scripts its hooks, helpers and MCP servers run). A run outside VEXA acts on all of
// these; nothing else the agent writes in its wall outlives the turn.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/paths.hpp"
#include "util/result.hpp"

namespace vexa::assistant::sandbox {

struct AgentStateMounts {
  std::vector<std::filesystem::path> layered;   // its folders, made to exist, where they really are
  std::vector<std::filesystem::path> writable;  // VEXA's own folders for it, written in place
  // (the turn's copy, where the agent finds it)
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> copies;
  std::vector<std::filesystem::path>
      read_only;                            // existing settings and the folders it only reads, where they really are
  std::vector<std::filesystem::path> held;  // for the guard: entries neither made nor moved away
  std::vector<std::pair<std::string, std::string>> environment;  // pointing it at VEXA's folders for it
};

// The mounts of `state` for a turn whose private folder is `turn_dir` (the copies and VEXA's
// own folders go there). An existing setting that really lies in one of `writable_roots` is
// held read-only too.
Result<AgentStateMounts> prepare_agent_state(const config::CliAgentState& state, const std::filesystem::path& turn_dir,
                                             std::span<const std::filesystem::path> writable_roots);

// The layers of one turn over an agent's folders: an overlay each, whose upper and work
// folders lie in VEXA's app home (which no wall shows). When the last handle goes, once the
// wall's processes are gone, the entries the table keeps are copied into the folders and
// the layers are removed with the rest of what the turn wrote.
class AgentStateLayer {
 public:
  struct Mount {
    std::filesystem::path folder, upper, work;  // the folder where it really is
  };
  // With `keep` false nothing is copied back (a summarizer keeps nothing of its own).
  static Result<std::shared_ptr<AgentStateLayer>> create(config::CliAgent agent,
                                                         const std::vector<std::filesystem::path>& folders, bool keep);
  ~AgentStateLayer();
  AgentStateLayer(const AgentStateLayer&) = delete;
  AgentStateLayer& operator=(const AgentStateLayer&) = delete;

  const std::vector<Mount>& mounts() const { return mounts_; }
  // The turn's session (as the agent names it), whose transcript is kept; an id of other
  // characters than letters, digits, '-' and '_' (or over 128 of them) keeps nothing.
  void keep_session(std::string_view id);
  // The wall's first process (a descriptor of it, taken over): the layers are read once it
  // has ended, and with it everything inside the wall.
  void watch(int pidfd);
  // Copies back what is kept; once.
  void finish();

 private:
  AgentStateLayer() = default;
  config::CliAgent agent_ = config::CliAgent::ClaudeCode;
  bool keep_ = true;
  std::filesystem::path dir_;
  std::vector<Mount> mounts_;
  std::mutex mutex_;
  std::vector<std::string> sessions_;
  int pidfd_ = -1;
  bool finished_ = false;
};

// Where a turn's layer puts `rel` (relative to the agent's folder number `folder`): kept as
// what, or none when it goes with the turn. `sessions` are the turn's sessions.
enum class KeptAs { Transcript, SignIn };
std::optional<KeptAs> kept_across_turns(config::CliAgent agent, std::size_t folder, const std::filesystem::path& rel,
                                        std::span<const std::string> sessions);

// Whether `turn` (a sign-in file as the turn left it) refreshes `user` (the user's): both
// JSON objects of the same members, each member of a "type" keeping it, every key (a member
// whose name says "key") as it was, and what changed the same account's: each member naming
// an account, and each token's subject and account claims, as they were, and the sign-in
// that changed holding at least one of them. A sign-in that names no account (opaque tokens
// alone, as Claude Code's) cannot be told from another account's by what it holds: it counts
// as a refresh only when the user's was due for one at `now` (every expiry it names passed
// or within kRefreshDue), the new one expires later, and nothing but its tokens and expiry
// changed.
inline constexpr std::chrono::minutes kRefreshDue{10};
bool refreshes_sign_in(std::string_view user, std::string_view turn,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The variables a settings file asks its agent to read, as names and as prefixes (ending
// in "_"): in TOML the values of `env_key` keys (a model provider's key), in JSON the
// "{env:NAME}" of its strings, and for each model provider it names (the keys of its
// "provider" object, the provider part of its "model" and "small_model") the prefix of that
// provider's own variables (openrouter: "OPENROUTER_"). Files over 4 MiB name nothing.
std::vector<std::string> variables_named_by_settings(const std::filesystem::path& file);
// The addresses a settings file names for services: in JSON the strings under a key ending
// in "url" (any case: baseURL, ANTHROPIC_BASE_URL), in TOML the values of such keys. Files
// over 4 MiB name nothing.
std::vector<std::string> addresses_named_by_settings(const std::filesystem::path& file);
// The prefix of the variables of the model provider `provider` ("amazon-bedrock":
// "AMAZON_BEDROCK_"); empty for a name of other characters than letters, digits, '-', '_'.
std::string provider_variable_prefix(std::string_view provider);

// The absolute paths a settings file names for programs to run: in JSON (comments allowed),
// the strings under "command", "args", "plugin" and the credential helpers' keys; in TOML
// (by its extension), the values of command, args and notify keys. Each string is split into
// words as a shell would at its separators; "~", $HOME and the variables of `vars` are
// expanded at a word's start, a "file://" prefix dropped. Files over 4 MiB name nothing.
std::vector<std::filesystem::path> paths_named_by_settings(const std::filesystem::path& file,
                                                           const std::map<std::string, std::filesystem::path>& vars);

// The entries that hold `entry` in place below `folder` (which holds it): each component
// from `folder` down to `entry`, or down to the first one that is missing.
std::vector<std::filesystem::path> hold_chain(const std::filesystem::path& folder, const std::filesystem::path& entry);

}  // namespace vexa::assistant::sandbox
