#include "assistant/local_agent/codex_app_server_turn.hpp"

#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "assistant/codex_app_server/client.hpp"
#include "assistant/codex_app_server/messages.hpp"
#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/local_agent/child.hpp"
#include "assistant/local_agent/output_fields.hpp"
#include "assistant/local_agent/codex_items.hpp"
#include "assistant/local_agent/wall.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/records/part_lists.hpp"
#include "json/member.hpp"
#include "mcp/jsonrpc.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::local_agent {

namespace asio = boost::asio;
namespace rpc = mcp::jsonrpc;
namespace cas = codex_app_server;
using Kind = CliTurnOutcome::Kind;

namespace {

constexpr std::string_view kLog = "vexa_lib::assistant::local_agent";
constexpr auto kSteerPeriod = std::chrono::milliseconds(400);
constexpr std::int64_t kTurnStartId = 3;

std::optional<std::string> string_at(const nlohmann::json& o, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &o;
  for (const char* key : path)
    if (!(cur = json::member(*cur, key))) return std::nullopt;
  return cur->is_string() ? std::optional<std::string>(cur->get<std::string>()) : std::nullopt;
}

// One attempt's state; lives on the attempt's task only.
struct Attempt {
  CliTurn& turn;
  CodexAppServerInput& in;
  cas::CodexAppServerClient client;
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
  std::shared_ptr<std::atomic<bool>> stderr_done = std::make_shared<std::atomic<bool>>(true);
  std::string thread_id;
  records::AssistantMessage message;
  CliStreamState stream;
  // The thread's token totals: before this turn and at this turn's last report.
  records::RunUsage total_before;
  std::optional<records::RunUsage> total_now;
  std::optional<std::string> failure;
  ErrorKind failure_kind = ErrorKind::Other;  // what the server's own data says of the failure
  std::optional<std::string> turn_id;
  std::int64_t next_id = 10;
  // Steering.
  std::map<std::int64_t, std::vector<records::AssistantMessage>> pending_steers;
  std::set<std::string> in_flight;
  // Accepted by Codex but not yet marked delivered, by id: never steered again, marked later.
  std::map<std::string, records::AssistantMessage> accepted_unmarked;
};

Task<Status> save_content(Attempt& a) { return save_cli_message_content(a.turn, a.message, a.stream.content); }

// Marked only as steered: a message edited since waits on, and its new text is steered
// (or handed to the follow-up run) later.
Task<void> mark_delivered(Attempt& a, std::vector<records::AssistantMessage> sent) {
  auto marked =
      co_await repository::mark_sent_queued_messages_delivered(a.turn.ctx.db, a.turn.session.id, a.turn.run_id, sent);
  if (!marked) {
    log::warn(kLog,
              "codex steer accepted but marking delivered failed; the followup run may re-deliver run_id={} error={}",
              a.turn.run_id, marked.error());
    for (auto& m : sent) a.accepted_unmarked.insert_or_assign(m.id, std::move(m));
    co_return;
  }
  for (const auto& m : sent) a.accepted_unmarked.erase(m.id);
  if (marked->empty()) co_return;
  log::info(kLog, "Steered queued user message(s) into the live Codex turn run_id={} count={}", a.turn.run_id,
            marked->size());
  a.turn.emit(records::QueuedMessagesDelivered{std::move(*marked)});
}

std::vector<records::AssistantMessage> unmarked_messages(const Attempt& a) {
  std::vector<records::AssistantMessage> out;
  for (const auto& [id, m] : a.accepted_unmarked) out.push_back(m);
  return out;
}

// One tick: hands the session's waiting text messages into the live turn.
Task<void> steer(Attempt& a) {
  if (!a.accepted_unmarked.empty()) co_await mark_delivered(a, unmarked_messages(a));
  if (!a.turn_id || decisions::has_pending_ask_user(a.turn.session.id)) co_return;
  auto queued = co_await repository::list_pending_queued_messages(a.turn.ctx.db, a.turn.session.id);
  if (!queued) co_return;
  std::size_t chars = 0;
  nlohmann::json items = nlohmann::json::array();
  std::vector<records::AssistantMessage> sent;
  for (auto& q : *queued) {
    const auto& m = q.message;
    if (q.connection_id != a.turn.connection.id || a.in_flight.contains(m.id) || a.accepted_unmarked.contains(m.id))
      continue;
    bool image = false;
    for (const auto& p : m.content) image = image || std::holds_alternative<records::ImagePart>(p);
    if (image) continue;
    std::string text = repository::message_plain_text(m);
    if (trim_white_space(text).empty()) continue;
    chars += utf8_length(text);
    if (chars > kCodexMaxInputChars) break;
    items.push_back(cas::codex_text_input_item(text));
    sent.push_back(std::move(q.message));
  }
  if (sent.empty()) co_return;
  for (const auto& m : sent) a.in_flight.insert(m.id);
  std::int64_t id = a.next_id++;
  auto request = cas::codex_turn_steer_params(id, a.thread_id, *a.turn_id, std::move(items));
  if (co_await cas::send_codex_message(a.client, request)) {
    a.pending_steers[id] = std::move(sent);
  } else {
    for (const auto& m : sent) a.in_flight.erase(m.id);
  }
}

// Codex answered a steer: on acceptance the messages are the run's, and what the agent
// said so far becomes a message of its own before them.
Task<Status> steer_answered(Attempt& a, const nlohmann::json& answer) {
  auto id = rpc::integer_id(answer);
  if (!id) co_return Status{};
  auto it = a.pending_steers.find(*id);
  if (it == a.pending_steers.end()) co_return Status{};
  auto sent = std::move(it->second);
  a.pending_steers.erase(it);
  for (const auto& m : sent) a.in_flight.erase(m.id);
  if (answer.contains("error")) {
    log::info(kLog, "codex turn/steer rejected; leaving messages queued for the followup run run_id={} count={}",
              a.turn.run_id, sent.size());
    co_return Status{};
  }
  co_await mark_delivered(a, std::move(sent));
  if (!records::collect_cli_turn_parts(a.stream.content).empty() || !a.stream.registered_tool_ids.empty()) {
    if (auto st = co_await save_content(a); !st) co_return st;
  } else if (auto deleted = co_await repository::delete_assistant_message(a.turn.ctx.db, a.message.id); deleted) {
    a.turn.emit(records::MessageDeleted{a.message.id});
  } else {
    // Still stored: the page keeps it too, as a reload would show it.
    log::warn(kLog, "Failed to delete an empty codex reply message_id={} error={}", a.message.id, deleted.error());
  }
  a.stream.content.clear();
  a.stream.last_update_emitted_at.reset();
  a.turn.slot.reset();
  auto next = co_await insert_cli_turn_message(a.turn, "codex");
  if (!next) co_return fail(std::move(next.error()));
  a.message = std::move(*next);
  co_return Status{};
}

std::optional<std::string> error_kind(const nlohmann::json* error) {
  if (!error) return std::nullopt;
  auto k = json::member(*error, "codexErrorInfo");
  return k && k->is_string() ? std::optional<std::string>(k->get<std::string>()) : std::nullopt;
}

// The failure of a turn, told by the server's kind where it gives one, else by its words.
void note_failure(Attempt& a, const nlohmann::json* error, std::string fallback) {
  auto kind = error_kind(error);
  auto message = error ? string_at(*error, {"message"}) : std::nullopt;
  a.failure = cas::describe_codex_error(kind, message.value_or(std::move(fallback)));
  if (kind == "contextWindowExceeded") a.failure_kind = ErrorKind::ContextWindowExceeded;
  else if (kind == "usageLimitExceeded") a.failure_kind = ErrorKind::RateLimited;
}

// A report of the thread's token totals. One of another turn (the resumed thread's last, as
// the server tells it on resuming) is the total before this turn, newer than the one kept.
void note_token_usage(Attempt& a, const nlohmann::json& params, const nlohmann::json& token_usage) {
  auto total = parse_codex_token_usage(token_usage, "total");
  if (!total) return;
  auto turn = string_at(params, {"turnId"});
  if (!a.turn_id || (turn && turn != a.turn_id)) a.total_before = *total;
  else a.total_now = total;
}

// The turn's own usage: the thread's total now less its total before the turn.
std::optional<records::RunUsage> turn_usage(const Attempt& a) {
  if (!a.total_now) return std::nullopt;
  return subtract_usage(*a.total_now, a.total_before);
}

// The thread's latest total (this turn's last report, else what the server told on
// resuming), kept for the thread's next turn in either mode.
Task<void> keep_total(Attempt& a) {
  auto latest = a.total_now.value_or(a.total_before);
  if (latest != records::kept_total_of(a.turn.session.context.cli_session_total, a.thread_id))
    co_await keep_cli_session_total(a.turn, latest);
}

// A notification of the running turn; false once the turn has ended. Errors end the attempt.
Task<Result<bool>> on_notification(Attempt& a, const nlohmann::json& value) {
  std::string method = rpc::method_of(value);
  nlohmann::json params =
      value.contains("params") && value["params"].is_object() ? value["params"] : nlohmann::json::object();
  if (method == "turn/started") {
    a.turn_id = string_at(params, {"turn", "id"});
  } else if (method == "item/started" || method == "item/completed") {
    const nlohmann::json* item = json::member(params, "item");
    if (!item) co_return true;
    if (method == "item/started" && string_at(*item, {"type"}) != "mcpToolCall") co_return true;
    if (auto parsed = parse_codex_item(*item)) {
      auto st = co_await handle_codex_tool_item(a.turn.ctx, a.turn.session, a.turn.run_id, a.message.id, a.stream,
                                                *parsed, method == "item/completed");
      if (!st) co_return fail(std::move(st.error()));
    }
  } else if (method == "thread/started") {
    if (auto id = string_at(params, {"thread", "id"}))
      if (auto st = co_await store_cli_session_id(a.turn, *id, "codex"); !st) co_return fail(std::move(st.error()));
  } else if (method == "thread/tokenUsage/updated") {
    if (const nlohmann::json* u = json::member(params, "tokenUsage")) note_token_usage(a, params, *u);
  } else if (method == "error") {
    // One it retries says so, and the turn goes on: the turn's end tells how it went.
    const nlohmann::json* retry = json::member(params, "willRetry");
    if (retry && retry->is_boolean() && retry->get<bool>())
      log::info(kLog, "Codex retries after an error run_id={} message={}", a.turn.run_id,
                string_at(params, {"error", "message"}).value_or(""));
    else if (!a.failure) note_failure(a, json::member(params, "error"), "Codex run failed");
  } else if (method == "turn/completed") {
    auto status = string_at(params, {"turn", "status"});
    if (status == "failed" && !a.failure) {
      const nlohmann::json* turn = json::member(params, "turn");
      note_failure(a, turn ? json::member(*turn, "error") : nullptr, "Codex turn failed");
    } else if (status == "completed") {
      a.failure.reset();
      a.failure_kind = ErrorKind::Other;
    }
    a.turn_id.reset();
    co_return false;
  }
  co_return true;
}

// Saves what was collected before an attempt fails on the way.
Task<CliTurnOutcome> fail_keeping_content(Attempt& a, std::string error) {
  co_await cas::stop_codex_app_server(a.client);
  (void)co_await save_content(a);
  co_await keep_total(a);
  co_return CliTurnOutcome::failed(std::move(error));
}

Task<CliTurnOutcome> finish(Attempt& a, Kind kind) {
  co_await cas::stop_codex_app_server(a.client);
  if (auto st = co_await save_content(a); !st) co_return CliTurnOutcome::failed(std::move(st.error().text));
  // Messages Codex took that could not be marked then get another chance now, so the
  // follow-up run does not hand them over a second time.
  if (!a.accepted_unmarked.empty()) co_await mark_delivered(a, unmarked_messages(a));
  co_await keep_total(a);
  auto usage = turn_usage(a);
  if (kind == Kind::Cancelled) co_return CliTurnOutcome{Kind::Cancelled, usage, {}};
  if (!a.failure) co_return CliTurnOutcome{Kind::Completed, usage, {}};
  co_await settle_cli_stderr(*a.stderr_done);
  auto failed = CliTurnOutcome::failed(append_cli_stderr_tail(std::move(*a.failure), *a.tail), usage);
  if (a.failure_kind != ErrorKind::Other) failed.error_kind = a.failure_kind;
  co_return failed;
}

// A discarded value never comes from the child (its unparseable lines are dropped), so
// it marks a steer tick among the child's messages.
bool is_tick(const nlohmann::json& v) { return v.is_discarded(); }

// The steer ticks of one turn loop.
struct Ticks {
  std::shared_ptr<cas::Incoming> incoming;
  std::atomic<bool> waiting{false};  // a tick is in the stream, not yet handled
  std::atomic<bool> stopped{false};
  // While one tick waits unhandled no other is added: ticks a busy turn missed are skipped.
  void push() {
    if (waiting.exchange(true)) return;
    std::optional<nlohmann::json> tick{nlohmann::json(nlohmann::json::value_t::discarded)};
    if (!incoming->try_send(boost::system::error_code{}, std::move(tick))) waiting = false;
  }
};

// A tick into the turn's incoming stream every 400 ms, the first at once.
Task<void> tick_steering(std::shared_ptr<Ticks> ticks) {
  while (!ticks->stopped) {
    ticks->push();
    co_await rt::sleep_for(kSteerPeriod);
  }
}

Task<CliTurnOutcome> run_turn_loop(Attempt& a) {
  auto ex = co_await asio::this_coro::executor;
  auto ticks = std::make_shared<Ticks>();
  ticks->incoming = a.client.incoming.channel;
  struct StopTicks {
    std::shared_ptr<Ticks> t;
    ~StopTicks() { t->stopped = true; }
  } stop_guard{ticks};
  rt::spawn_detached(ex, tick_steering(ticks), "codex steer ticks");
  for (;;) {
    // Only the run's cancellation races the stream, and it ends the loop: no value of the
    // child is ever dropped by a race that the loop survives.
    auto r = co_await rt::first_of(cas::receive_codex_message(a.client), rt::wait_cancelled(a.turn.cancel));
    if (r.index() == 1) {
      // The app-server interrupts a turn it is told the id of; before turn/start's answer
      // or turn/started there is none to name, and stopping the child ends the turn.
      if (a.turn_id) {
        auto interrupt = cas::codex_turn_interrupt_params(a.next_id, a.thread_id, *a.turn_id);
        (void)co_await cas::send_codex_message(a.client, interrupt);
      }
      co_return co_await finish(a, Kind::Cancelled);
    }
    auto value = std::get<0>(std::move(r));
    if (value && is_tick(*value)) {
      ticks->waiting = false;
      co_await steer(a);
      continue;
    }
    if (!value) {
      if (!a.failure) a.failure = "codex app-server closed the connection mid-turn";
      co_return co_await finish(a, Kind::Completed);
    }
    switch (rpc::classify(*value)) {
      case rpc::Kind::Request: {
        auto answer = cas::answer_codex_server_request((*value)["id"], rpc::method_of(*value));
        (void)co_await cas::send_codex_message(a.client, answer);
        break;
      }
      case rpc::Kind::Response:
        if (rpc::integer_id(*value) == kTurnStartId) {
          if (const nlohmann::json* e = json::member(*value, "error")) {
            a.failure = string_at(*e, {"message"}).value_or("codex app-server rejected turn/start");
            co_return co_await finish(a, Kind::Completed);
          }
          if (!a.turn_id)
            if (const nlohmann::json* result = json::member(*value, "result"))
              a.turn_id = string_at(*result, {"turn", "id"});
        } else if (auto st = co_await steer_answered(a, *value); !st) {
          co_return co_await fail_keeping_content(a, std::move(st.error().text));
        }
        break;
      case rpc::Kind::Notification: {
        auto going = co_await on_notification(a, *value);
        if (!going) co_return co_await fail_keeping_content(a, std::move(going.error().text));
        if (!*going) co_return co_await finish(a, Kind::Completed);
        break;
      }
      default: break;
    }
  }
}

}  // namespace

Task<CliTurnOutcome> run_codex_app_server_turn(CliTurn& turn) {
  CodexAppServerInput in;
  auto input = co_await build_cli_turn_input(turn, CliProtocol::Codex, !turn.session.context.cli_session_id);
  if (!input) co_return CliTurnOutcome::failed(input.error().text);
  in.input = std::move(*input);
  in.system_prompt = co_await build_cli_system_prompt(turn);
  // The images are looked up only for an input that will be sent.
  if (!codex_input_limit_error(in.input)) in.image_paths = co_await resolve_codex_images(turn);
  co_return co_await run_codex_app_server_turn(turn, std::move(in));
}

Task<CliTurnOutcome> run_codex_app_server_turn(CliTurn& turn, CodexAppServerInput in) {
  bool fresh = !turn.session.context.cli_session_id.has_value();
  if (auto refused = codex_input_limit_error(in.input))
    co_return CliTurnOutcome::failed_with(ErrorKind::TooLarge, std::move(*refused));
  std::string instructions = codex_developer_instructions(in.system_prompt);
  log::info("vexa::cli_session",
            "Prepared separate Codex developer instructions and user input run_id={} transport=app-server "
            "developer_instruction_chars={} user_input_chars={}",
            turn.run_id, utf8_length(instructions), utf8_length(in.input));

  Attempt a{turn, in};
  auto message = co_await insert_cli_turn_message(turn, "codex");
  if (!message) co_return CliTurnOutcome::failed(std::move(message.error().text));
  a.message = std::move(*message);

  auto program = sandbox::locate_cli_program(cli_program(turn.connection, "codex"));
  if (!program)
    co_return CliTurnOutcome::failed(
        fmt::format("Failed to launch `codex app-server`: {}. Is Codex CLI installed and on PATH?", program.error()));
  auto wall = co_await build_cli_wall(turn, CliProtocol::Codex, *program);
  if (!wall) co_return CliTurnOutcome::failed(sandbox::cli_wall_error("Codex CLI", wall.error().text));
  auto layer = wall->state;
  auto cwd_text = clone_optional_string(turn.workspace_root ? std::optional(wall->working_dir) : std::nullopt);
  auto command = providers::build_host_command(
      wall->program.string(), {{"VEXA_MCP_TOKEN", turn.mcp.token}, {"MCP_TIMEOUT", "3600000"}}, wall->working_dir);
  cas::prepare_codex_app_server(command);
  auto walled = co_await sandbox::start_in_cli_wall(std::move(command), std::move(*wall), "Codex CLI");
  if (!walled) co_return CliTurnOutcome::failed(std::move(walled.error().text));
  auto ex = co_await asio::this_coro::executor;
  auto client = cas::connect_codex_app_server(ex, std::move(walled->process));
  if (!client) co_return CliTurnOutcome::failed(std::move(client.error().text));
  a.client = std::move(*client);
  a.client.keep = std::move(walled->keep);
  if (a.client.stderr_pipe) {
    a.stderr_done->store(false);
    rt::spawn_detached(ex,
                       read_cli_stderr(std::move(*a.client.stderr_pipe), a.tail, a.stderr_done, "Codex", turn.run_id),
                       "codex stderr reader");
  }
  a.client.stderr_pipe.reset();

  std::optional<std::string> model = cli_model(turn.connection, true);
  if (model->empty()) model.reset();

  const bool web = turn.session.context.execution.web.enabled;
  nlohmann::json thread_request =
      fresh ? cas::codex_thread_start_params(2, cwd_text, model, turn.mcp.url, cas::kTokenEnvVar, cas::kToolTimeoutSec,
                                             instructions, web)
            : cas::codex_thread_resume_params(2, *turn.session.context.cli_session_id, model, turn.mcp.url,
                                              cas::kTokenEnvVar, cas::kToolTimeoutSec, instructions, web);
  auto thread = co_await cas::open_codex_thread(a.client, std::move(thread_request), turn.cancel, in.handshake_limit);
  if (thread.kind != cas::HandshakeOutcome::Kind::Answered) {
    co_await cas::stop_codex_app_server(a.client);
    if (thread.kind == cas::HandshakeOutcome::Kind::Cancelled) co_return CliTurnOutcome::cancelled(std::nullopt);
    // What it said before it ended is why it did not start.
    co_await settle_cli_stderr(*a.stderr_done);
    co_return CliTurnOutcome::failed(append_cli_stderr_tail(std::move(thread.error), *a.tail));
  }
  if (auto id = string_at(thread.result, {"thread", "id"}))
    if (auto st = co_await store_cli_session_id(turn, *id, "codex"); !st) {
      co_await cas::stop_codex_app_server(a.client);
      co_return CliTurnOutcome::failed(std::move(st.error().text));
    }
  if (!turn.session.context.cli_session_id) {
    co_await cas::stop_codex_app_server(a.client);
    co_return CliTurnOutcome::failed("codex app-server did not return a thread id");
  }
  a.thread_id = *turn.session.context.cli_session_id;
  // Until the server tells the resumed thread's total, the one kept at its last turn.
  a.total_before = records::kept_total_of(turn.session.context.cli_session_total, a.thread_id);
  // Its rollout is kept for the next turn.
  layer->keep_session(a.thread_id);

  nlohmann::json items = nlohmann::json::array({cas::codex_text_input_item(in.input)});
  for (const auto& p : in.image_paths) items.push_back(cas::codex_local_image_input_item(p));
  auto start = cas::codex_turn_start_params(kTurnStartId, a.thread_id, std::move(items));
  if (auto st = co_await cas::send_codex_message(a.client, start); !st) {
    co_await cas::stop_codex_app_server(a.client);
    co_return CliTurnOutcome::failed(std::move(st.error().text));
  }
  co_return co_await run_turn_loop(a);
}

}  // namespace vexa::assistant::local_agent
