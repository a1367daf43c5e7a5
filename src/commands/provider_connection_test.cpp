// provider_connection_test: whether a saved connection works, and why not. Changes
// nothing; a CLI connection runs its program's status check, an HTTP one lists models
// or sends the smallest streamed completion.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/providers/catalog.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/providers/http_support.hpp"
#include "assistant/providers/registry.hpp"
#include "commands/errors.hpp"
#include "commands/provider_connection_test.hpp"
#include "commands/provider_connections.hpp"
#include "json/bounded.hpp"
#include "platform/process_io.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::commands {
namespace ap = assistant::providers;

namespace {

// The status commands answer at once; one that hangs (a login prompt, a dead network
// mount) must not keep the test open for ever.
constexpr std::chrono::seconds kCliCheckLimit{60};

ConnectionTestResult passed() { return {true, std::nullopt}; }
// A negative verdict is still a successful command: `failed` fills in the command's answer, while
// `fail` elsewhere in this file means that the check could not be carried out or its output not
// read.
ConnectionTestResult failed(std::string error) { return {false, std::move(error)}; }

std::string decoded(std::string_view bytes) { return std::string(trim_white_space(sanitize_utf8(bytes))); }

// For a CLI connection `base_url` holds a program name or path, not a URL; blank text keeps the
// protocol's default program. A program that cannot be run, exceeds the time limit or prints
// unreadable JSON gives a command error; a non-zero exit or a missing login gives a `failed`
// result.
rt::Task<Result<ConnectionTestResult>> cli_check(const ap::ProviderConnection& c, const ap::CliProtocolInfo& cli) {
  std::string program(cli.default_program);
  if (c.base_url) {
    if (auto t = trim_white_space(*c.base_url); !t.empty()) program = std::string(t);
  }
  // When the lookup finds nothing, the plain name is run as it stands. The error messages quote
  // `program`, so the user sees the name from the settings and not the resolved path.
  std::string path = ap::resolve_program_path(program).value_or(program);
  auto command = ap::build_host_command(path, {}, std::nullopt);
  // Two protocols are asked about a login. For the others `--version` shows only that the program
  // starts and exits with success, and they pass on that alone.
  if (cli.id == "claude-code") command.argv.insert(command.argv.end(), {"auth", "status"});
  else if (cli.id == "codex") command.argv.insert(command.argv.end(), {"login", "status"});
  else command.argv.push_back("--version");
  // Without input attached, a program that prompts reads end of file instead of waiting for
  // someone to type.
  command.stdin_mode = platform::Stdio::null;

  platform::RunOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCliCheckLimit);
  // 1 << 20 is 1,048,576 bytes, set for each stream separately; the time limit above becomes
  // 60,000 ms.
  options.max_stdout_bytes = options.max_stderr_bytes = std::size_t{1} << 20;
  auto run = co_await platform::run_collect(std::move(command), options);
  if (!run) co_return fail(ErrorKind::Other, fmt::format("Failed to run `{}`: {}", program, run.error()));
  // A timeout arrives inside a successful `run`, so it needs its own test before the exit status
  // is looked at.
  if (run->end == platform::RunOutput::End::timed_out)
    co_return fail(ErrorKind::Other,
                   fmt::format("Failed to run `{}`: no answer within {} s", program, kCliCheckLimit.count()));

  if (!run->status.success()) {
    // stderr is preferred as the reason; when it is blank after trimming, stdout is used. If both
    // are blank the error is an empty string, with success still false.
    std::string err = decoded(run->stderr_bytes);
    co_return failed(err.empty() ? decoded(run->stdout_bytes) : err);
  }
  if (cli.id == "claude-code") {
    auto parsed = json::parse_bounded(sanitize_utf8(run->stdout_bytes));
    if (!parsed)
      co_return fail(ErrorKind::Other,
                     "Claude auth status returned invalid JSON: " + ap::json_error_text(parsed.error().text));
    const nlohmann::json& status = *parsed;
    // A document that is not an object falls through to the not-logged-in answer. The type is
    // checked before `get<bool>`, which throws on other types: a loggedIn of true passes, the
    // string "true" does not.
    auto logged_in = status.is_object() ? status.find("loggedIn") : status.end();
    if (status.is_object() && logged_in != status.end() && logged_in->is_boolean() && logged_in->get<bool>())
      co_return passed();
    co_return failed("Claude Code is installed but not logged in");
  }
  if (cli.id == "codex") {
    // Exit status alone does not settle it here: the login is read from the text on stdout, and
    // stderr is not consulted.
    if (contains_logged_in_text(sanitize_utf8(run->stdout_bytes))) co_return passed();
    co_return failed("Codex CLI is installed but not logged in");
  }
  co_return passed();
}

// Both ids derive from the connection's, so a connection "7f" gives run "test:7f" and session
// "test-session:7f". One output token is enough because the reply's content is not examined.
ap::ProviderChatRequest completion_test_request(const ap::ProviderConnection& c) {
  ap::ProviderChatRequest r;
  r.run_id = "test:" + c.id;
  r.session_id = "test-session:" + c.id;
  r.model = c.model_id;
  r.messages.push_back({assistant::records::MessageRole::User, {assistant::records::TextPart{"hi"}}});
  r.temperature = 0.0f;
  r.max_tokens = 1;
  return r;
}

// H4 and H5: the smallest streamed completion, decided by its first telling item; the
// rest of the stream is dropped unread.
rt::Task<ConnectionTestResult> completion_check(const ap::ProviderTransport& transport,
                                                const ap::ProviderConnection& c) {
  auto request = completion_test_request(c);
  auto opened = co_await transport.stream_chat(c, std::move(request));
  if (!opened) {
    auto text = ap::fmt_provider_error(opened.error());
    log::error(
        ap::kProvidersLog,
        "Provider connection test failed connection_id={} connection_name={} protocol_id={} base_url={} error={}", c.id,
        c.name, c.protocol_id, http::redact_url(c.base_url.value_or("")), text);
    co_return failed(text);
  }
  auto stream = std::move(*opened);
  // An empty `item` marks the end of the stream, while `!*item` is an error that arrived in it.
  // Events other than text, Done and Error are skipped and the loop waits for the next one.
  while (auto item = co_await stream->next()) {
    if (!*item) {
      auto text = ap::fmt_provider_error(item->error());
      log::error(ap::kProvidersLog, "Completion test stream error connection_id={} error={}", c.id, text);
      co_return failed(text);
    }
    const auto& e = **item;
    // Done counts as well as text: with a limit of one token, a reply may finish without any text.
    if (std::holds_alternative<ap::event::TextDelta>(e) || std::holds_alternative<ap::event::Done>(e)) {
      log::info(ap::kProvidersLog, "Provider connection test succeeded (via completion) connection_id={}", c.id);
      co_return passed();
    }
    if (const auto* error = std::get_if<ap::event::Error>(&e)) {
      log::error(ap::kProvidersLog, "Completion test returned provider error connection_id={} error={}", c.id,
                 error->message);
      co_return failed(error->message);
    }
  }
  co_return failed("No response received from provider");
}

// A model list that loads is a pass without a completion. One that fails is not yet a verdict,
// since a server can offer chat without listing models, so the completion then decides.
rt::Task<Result<ConnectionTestResult>> http_check(AppState& s, const ap::ProviderConnection& c) {
  auto transport = ap::resolve_provider_transport(c.protocol_id, s.credentials);
  if (!transport) {
    auto text = ap::fmt_provider_error(transport.error());
    log::error(ap::kProvidersLog, "Failed to resolve provider adapter protocol_id={} error={}", c.protocol_id, text);
    co_return fail(ErrorKind::Other, text);
  }
  auto entry = ap::find_catalog_provider(c.provider_id);
  // A provider absent from the catalog still gets the model-list attempt; only an entry marked as
  // having no models endpoint goes straight to the completion.
  if (entry && std::holds_alternative<ap::NoModelsEndpoint>(entry->models_endpoint_style)) {
    log::info(ap::kProvidersLog,
              "Skipping model-list test for provider without a live models endpoint connection_id={} provider_id={}",
              c.id, c.provider_id);
  } else {
    auto models = co_await (*transport)->list_models(c);
    if (models) {
      log::info(ap::kProvidersLog,
                "Provider connection test succeeded (via list_models) connection_id={} model_count={}", c.id,
                models->size());
      co_return passed();
    }
    log::warn(ap::kProvidersLog, "list_models failed, falling back to completion test connection_id={} error={}", c.id,
              ap::fmt_provider_error(models.error()));
  }

  co_return co_await completion_check(**transport, c);
}

// The checks take the connection by reference. It lives in this coroutine's frame, and awaiting
// them here keeps it alive until they finish.
rt::Task<Result<ConnectionTestResult>> test_provider_connection(AppState& s, std::string id) {
  auto c = s.config->find_provider_connection(id);
  if (!c) co_return fail(ErrorKind::NotFound, "Provider connection not found: " + id);
  log::info(ap::kProvidersLog,
            "Testing provider connection connection_id={} connection_name={} protocol_id={} model_id={} base_url={} "
            "auth_mode={}",
            c->id, c->name, c->protocol_id, c->model_id, http::redact_url(c->base_url.value_or("")),
            json::to_compact(c->auth_mode));
  if (const auto* cli = ap::find_cli_protocol(c->protocol_id)) co_return co_await cli_check(*c, *cli);
  co_return co_await http_check(s, *c);
}

}  // namespace

rt::Task<CommandOutcome> provider_connection_test(CommandCall& c) {
  return async_command<&test_provider_connection, Req<std::string, "id">>(c);
}

}  // namespace vexa::commands
