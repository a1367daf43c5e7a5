/*
 * Runs a CLI agent once over a conversation and answers its summary as a short event stream.
 * summarize_with_cli finds the program, makes a private folder, builds the wall, starts the
 * process, and then writes the prompt and drains both outputs together. build_cli_summary_run
 * decides the arguments, environment and prompt for each agent, and parse_cli_summary_stream turns
 * the collected output back into text. The folder has to outlive the process that works in it,
 * which the order of the locals ensures.
 */
#include "assistant/providers/cli_summary.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "assistant/providers/cli_events.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/providers/http_support.hpp"
#include "assistant/sandbox/cli_wall.hpp"
#include "config/paths.hpp"
#include "config/scratch.hpp"
#include "platform/process_io.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/tree.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {

namespace {

// These names go into messages about the summary's content. Launch, wall and exit errors use the
// table's display name, so Codex appears there as "Codex CLI".
std::string_view summary_name(CliKind kind) {
  switch (kind) {
    case CliKind::ClaudeCode: return "Claude Code";
    case CliKind::Codex: return "Codex";
    case CliKind::OpenCode: return "OpenCode";
  }
  return "";
}

// `has` tells a part that is left out from one that is merely empty: thinking is dropped, while an
// empty text part still adds an empty line. Tool calls and results are flattened into bracketed
// text with their JSON.
std::string part_line(const records::ContentPart& part, bool& has) {
  has = true;
  if (auto* t = std::get_if<records::TextPart>(&part)) return t->text;
  if (std::holds_alternative<records::ThinkingPart>(part)) {
    has = false;
    return {};
  }
  if (auto* u = std::get_if<records::ToolUsePart>(&part))
    return fmt::format("[tool call: {} {}]", u->tool_name, u->arguments.dump());
  if (auto* r = std::get_if<records::ToolResultPart>(&part)) return fmt::format("[tool result: {}]", r->payload.dump());
  return "[image omitted]";
}

// build_cli_summary_run takes system messages out before it asks for a word, so that case is not
// reached from there.
std::string_view role_word(records::MessageRole r) {
  switch (r) {
    case records::MessageRole::User: return "user";
    case records::MessageRole::Assistant: return "assistant";
    case records::MessageRole::Tool: return "tool";
    case records::MessageRole::System: return "system";
  }
  return "user";
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The reply stream of a finished summary: the text, then the end.
class SummaryStream final : public ProviderEventStream {
 public:
  explicit SummaryStream(std::string text) : text_(std::move(text)) {}
  Task<std::optional<ProviderStreamItem>> next() override {
    // Every call moves one step on: the text, then Done, then none however often it is called
    // again.
    switch (step_++) {
      case 0: co_return ProviderStreamItem(event::TextDelta{text_});
      case 1: co_return ProviderStreamItem(event::Done{});
      default: co_return std::nullopt;
    }
  }

 private:
  std::string text_;
  int step_ = 0;
};

config::CliAgentState agent_state(CliKind kind) {
  switch (kind) {
    case CliKind::ClaudeCode: return config::claude_code_state();
    case CliKind::Codex: return config::codex_state();
    case CliKind::OpenCode: return config::opencode_state();
  }
  return {};
}

// The summarizer's private folder (in VEXA's private files, which no grant reaches), gone
// with it.
class SummaryFolder {
 public:
  // The order matters: the parent folder first, then the private root with links refused, then a
  // folder of this run's own inside it. The constructor is private, so an object stands for a
  // folder that was really made and that its destructor may remove.
  static Result<std::shared_ptr<SummaryFolder>> create() {
    const auto root = config::private_files_dir();
    if (auto made = create_dirs(root.parent_path()); !made) return std::unexpected(made.error());
    if (auto made = ensure_private_dir(root, Links::Refuse); !made) return std::unexpected(made.error());
    auto dir = config::make_owned_folder(root, "summary");
    if (!dir) return std::unexpected(dir.error());
    // make_shared could not reach the private constructor, hence the plain new.
    return std::shared_ptr<SummaryFolder>(new SummaryFolder(std::move(*dir)));
  }
  // A failed removal is ignored, since a destructor has no caller to report to; the folder is then
  // left behind.
  ~SummaryFolder() { (void)remove_tree(dir_); }
  // A copy would remove the folder while the other object still used it.
  SummaryFolder(const SummaryFolder&) = delete;
  SummaryFolder& operator=(const SummaryFolder&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit SummaryFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Travels in an environment variable, so no config file has to be written for the run. The first
// write to doc["tools"] creates that object, and each listed tool is then set to false in it.
std::string summarizer_opencode_config_json() {
  nlohmann::json doc = {{"$schema", "https://opencode.ai/config.json"},
                        {"autoupdate", false},
                        {"share", "disabled"},
                        {"instructions", nlohmann::json::array()},
                        {"plugin", nlohmann::json::array()},
                        {"lsp", false},
                        {"formatter", false}};
  for (const char* t : {"bash", "edit", "write", "read", "grep", "glob", "lsp", "apply_patch", "skill", "todowrite"})
    doc["tools"][t] = false;
  return doc.dump();
}

}  // namespace

// Streamed text is preferred and the final result is the fallback. The summary comes back trimmed,
// and output without any text is an error, so a caller never gets an empty summary.
Result<std::string> parse_cli_summary_stream(CliKind kind, std::string_view output) {
  auto events = split_cli_output_lines(output);
  if (!events) return fail(std::move(events.error()));
  auto name = summary_name(kind);
  std::string text;
  std::optional<std::string> fallback;
  std::optional<CliFailure> failed;
  for (const auto& e : *events) {
    auto said = read_cli_event(kind, e);
    note_cli_failure(said, failed);
    // The last result wins if several events carry one.
    if (said.result) fallback = std::move(said.result);
    if (!said.text) continue;
    // Codex's messages are whole: they stand apart. The others' are pieces of one reply.
    if (kind == CliKind::Codex && !text.empty()) text += "\n\n";
    // Claude Code's pieces "Sum" and "mary" give "Summary"; Codex's messages "A" and "B" give "A",
    // a blank line, then "B".
    text += *said.text;
  }
  // Decided only after the last event, because a turn that ends well clears an earlier stream
  // error. A failure still standing here outweighs text already gathered.
  if (failed) return fail(failed->kind, failed->text_or(fmt::format("{} summarizer failed", name)));
  std::string_view candidate;
  // Blank streamed text counts as none: "\n" with a result of "Done" gives "Done". The candidate
  // is only a view, and `text` and `fallback` live until the copy at the return.
  if (!trim_white_space(text).empty()) candidate = text;
  else if (fallback) candidate = *fallback;
  auto t = trim_white_space(candidate);
  if (t.empty()) return fail(ErrorKind::Other, fmt::format("{} summarizer produced no text", name));
  return std::string(t);
}

// Starts nothing; it only describes the run. System messages are gathered apart, because each
// agent takes its instructions in a different place, and the others become a transcript in their
// original order, each under a heading such as "user message:".
CliSummaryRun build_cli_summary_run(CliKind kind, const ProviderConnection& connection,
                                    const ProviderChatRequest& request,
                                    const std::optional<std::string>& workspace_dir) {
  std::vector<std::string> system, conversation;
  for (const auto& m : request.messages) {
    std::vector<std::string> lines;
    for (const auto& p : m.content) {
      bool has = false;
      std::string line = part_line(p, has);
      if (has) lines.push_back(std::move(line));
    }
    std::string joined = join(lines, "\n");
    // A message that held only thinking or blanks is dropped whole, so no heading stands without
    // text.
    if (trim_white_space(joined).empty()) continue;
    if (m.role == records::MessageRole::System) system.push_back(std::move(joined));
    else conversation.push_back(fmt::format("{} message:\n{}", role_word(m.role), joined));
  }
  // The limit is only asked for in words, and no argument carries it: a max_tokens of 500 ends the
  // prompt with "Write the answer within roughly 500 output tokens."
  if (request.max_tokens)
    conversation.push_back(fmt::format("Write the answer within roughly {} output tokens.", *request.max_tokens));
  std::string system_text = join(system, "\n\n");
  std::string conversation_text = join(conversation, "\n\n");
  std::string model(trim_white_space(connection.model_id));
  // "default" is the id cli_protocol_models lists for OpenCode. It is no real model name, so the
  // flag is left out and the agent chooses.
  bool with_model = !model.empty() && model != "default";

  CliSummaryRun run;
  switch (kind) {
    case CliKind::ClaudeCode:
      run.env = {{"ENABLE_TOOL_SEARCH", "false"}};
      // Partial messages in stream-json give the stream_event lines that read_claude takes its
      // text from. Without them only the final result would be left to use.
      run.args = {"-p",
                  "--safe-mode",
                  "--output-format",
                  "stream-json",
                  "--include-partial-messages",
                  "--verbose",
                  "--tools",
                  "",
                  "--permission-mode",
                  "dontAsk",
                  "--no-session-persistence",
                  "--disable-slash-commands"};
      if (!trim_white_space(system_text).empty()) run.args.insert(run.args.end(), {"--system-prompt", system_text});
      if (with_model) run.args.insert(run.args.end(), {"--model", model});
      run.prompt = conversation_text;
      break;
    // The system text is passed as a -c setting and dumped as a JSON string, which quotes it and
    // escapes what is inside: say "hi" becomes developer_instructions="say \"hi\"", and line
    // breaks become \n.
    case CliKind::Codex:
      // It only writes a summary: nothing of its own that reads, runs or searches is offered
      // (its sub-agents take images and audio off the disk).
      run.args = {"exec",
                  "--json",
                  "--ephemeral",
                  "--skip-git-repo-check",
                  "--ignore-user-config",
                  "--ignore-rules",
                  "--disable",
                  "shell_tool",
                  "--disable",
                  "view_image",
                  "--disable",
                  "multi_agent",
                  "--disable",
                  "multi_agent_v2",
                  "-c",
                  "sandbox_mode=\"read-only\"",
                  "-c",
                  "web_search=\"disabled\"",
                  "-c",
                  "developer_instructions=" + nlohmann::json(system_text).dump()};
      if (with_model) run.args.insert(run.args.end(), {"--model", model});
      // A lone dash makes codex exec read its prompt from standard input, so the conversation does
      // not have to fit on the command line.
      run.args.push_back("-");
      run.prompt = conversation_text;
      break;
    case CliKind::OpenCode:
      run.env = {{"OPENCODE_CONFIG_CONTENT", summarizer_opencode_config_json()}};
      for (const char* v : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_PRUNE", "OPENCODE_DISABLE_CLAUDE_CODE",
                            "OPENCODE_DISABLE_CLAUDE_CODE_PROMPT", "OPENCODE_DISABLE_CLAUDE_CODE_SKILLS",
                            "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_LSP_DOWNLOAD"})
        run.env.emplace_back(v, "true");
      run.args = {"--pure", "run", "--format", "json"};
      if (with_model) run.args.insert(run.args.end(), {"--model", model});
      // summarize_with_cli passes the wall's working folder here, not the user's workspace.
      if (workspace_dir) run.args.insert(run.args.end(), {"--dir", *workspace_dir});
      // No argument here carries the system text for OpenCode, so it goes ahead of the
      // conversation in the prompt, with a heading over each.
      run.prompt = trim_white_space(system_text).empty()
                       ? conversation_text
                       : fmt::format("System instructions:\n{}\n\nUser request:\n{}", system_text, conversation_text);
      break;
  }
  return run;
}

// Connection and request are taken by value so that they live in the coroutine's frame and stay
// valid across each co_await.
Task<OpenedStream> summarize_with_cli(CliKind kind, ProviderConnection connection, ProviderChatRequest request) {
  auto failed = [](std::string text) { return std::unexpected(ProviderError::request_failed(std::move(text))); };
  const auto& info = cli_protocols()[static_cast<std::size_t>(kind)];
  std::string name(info.default_program);
  // For these protocols base_url holds the program to run, not an address. Missing or blank means
  // the table's default, and a value such as " /opt/claude " is trimmed and, having a slash, used
  // as a path.
  if (connection.base_url)
    if (auto t = trim_white_space(*connection.base_url); !t.empty()) name = std::string(t);
  auto ln = info.display_name;
  // A name that does not resolve is passed on as it stands, leaving the verdict and the error text
  // to locate_cli_program.
  auto program = sandbox::locate_cli_program(resolve_program_path(name).value_or(name));
  if (!program) co_return failed(fmt::format("Failed to launch {} summarizer: {}", ln, program.error()));
  // Inside the same wall as the agent's turns, with nothing granted.
  auto folder = SummaryFolder::create();
  if (!folder) co_return failed(sandbox::cli_wall_error(fmt::format("{} summarizer", ln), folder.error().text));
  // It keeps nothing of its own across runs.
  auto wall = sandbox::build_cli_wall({}, agent_state(kind), *program, (*folder)->dir(), {}, std::nullopt, false);
  if (!wall) co_return failed(sandbox::cli_wall_error(fmt::format("{} summarizer", ln), wall.error().text));
  sandbox::name_connection(*wall, connection.base_url.value_or(""), connection.model_id);
  // The wall's paths are read out here because start_in_cli_wall takes the wall by move further
  // down.
  auto run = build_cli_summary_run(kind, connection, request, wall->working_dir.string());
  auto command = build_host_command(wall->program.string(), run.env, wall->working_dir);
  command.argv.insert(command.argv.end(), run.args.begin(), run.args.end());
  command.stdin_mode = platform::Stdio::piped;
  auto walled =
      co_await sandbox::start_in_cli_wall(std::move(command), std::move(*wall), fmt::format("{} summarizer", ln));
  if (!walled) co_return failed(std::move(walled.error().text));
  // Points into `walled`, which must therefore stay in place until the process is done with. It is
  // declared after `folder` and so is destroyed before the folder is removed.
  auto* child = &walled->process;
  auto ex = co_await boost::asio::this_coro::executor;
  auto in = platform::take_stdin(*child, ex);
  auto out = platform::take_stdout(*child, ex);
  auto err = platform::take_stderr(*child, ex);
  // A missing stdin is tolerated by `feed`, but `drain` is handed both outputs by dereference, so
  // they must exist.
  if (!out) co_return failed("CLI stdout was not captured");
  if (!err) co_return failed("CLI stderr was not captured");

  // Both outputs drain while the prompt is written, so a full pipe cannot stall either side.
  std::string out_bytes, err_bytes;
  // Reads until a read of zero bytes, which means the other end has closed. It captures nothing;
  // both references are to locals of this coroutine, which outlive it.
  auto drain = [](platform::Pipe& p, std::string& into) -> Task<Status> {
    std::array<char, 8192> buf{};
    for (;;) {
      auto n = co_await platform::read_some(p, buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return Status{};
      into.append(buf.data(), *n);
    }
  };
  auto feed = [&]() -> Task<Status> {
    if (in) {
      auto w = co_await platform::write_all(*in, run.prompt);
      // Dropping the pipe closes it, and that is how the agent learns the prompt is complete. Left
      // open, an agent reading to the end of its input would wait until the timeout. It is dropped
      // after a failed write too.
      in.reset();
      if (!w) co_return vexa::fail("Failed to write prompt: " + w.error());
    }
    co_return Status{};
  };
  auto all = [&]() -> Task<Result<platform::ExitStatus>> {
    // The results are looked at in this order, so a failed prompt write is reported ahead of a
    // failed read, and either ahead of the exit status.
    auto r = co_await rt::all_of(feed(), drain(*out, out_bytes), drain(*err, err_bytes), platform::wait(*child));
    if (!std::get<0>(r)) co_return std::unexpected(std::get<0>(r).error());
    if (!std::get<1>(r)) co_return std::unexpected(std::get<1>(r).error());
    if (!std::get<2>(r)) co_return std::unexpected(std::get<2>(r).error());
    co_return std::get<3>(r);
  };
  // The limit covers the writing, the reading and the exit together. The result has two layers:
  // the outer one is empty on a timeout, the inner one holds an input or output error, hence the
  // double dereference for the status.
  auto done = co_await rt::with_timeout(all(), std::chrono::seconds(180));
  if (!done) {
    // The process group is killed before returning, since leaving this function removes the folder
    // the agent works in.
    co_await platform::kill_group(*child, std::chrono::milliseconds(500));
    co_return failed(fmt::format("{} summarizer timed out after {}s", ln, 180));
  }
  if (!*done) co_return failed(done->error().text);
  const auto& status = **done;
  if (!status.success()) {
    // Standard error explains a failed exit best, then standard output, then a fixed phrase. The
    // trimmed view is copied within the same statement, before the sanitized temporary it looks
    // into is gone.
    std::string detail(trim_white_space(sanitize_utf8(err_bytes)));
    if (detail.empty()) detail = std::string(trim_white_space(sanitize_utf8(out_bytes)));
    if (detail.empty()) detail = "no output";
    co_return failed(
        fmt::format("{} summarizer exited with status {}: {}", ln, platform::exit_status_text(status), detail));
  }
  // Reached only after a successful exit, yet the events can still report a failure or hold no
  // text.
  auto summary = parse_cli_summary_stream(kind, sanitize_utf8(out_bytes));
  if (!summary) {
    auto failed = ProviderError::request_failed(std::move(summary.error().text));
    // The kind read from the agent's words is carried over, so a usage limit still reaches the
    // caller as RateLimited; the lambda of the same name above passes on text alone.
    failed.error_kind = summary.error().kind;
    co_return std::unexpected(std::move(failed));
  }
  // The stream owns its text and needs neither process nor folder, both of which are released on
  // return.
  co_return std::unique_ptr<ProviderEventStream>(std::make_unique<SummaryStream>(std::move(*summary)));
}

}  // namespace vexa::assistant::providers
