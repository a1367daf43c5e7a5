// The run loop: preparation, turns, tool calls, completion, and the guarantee that a run
// that exists ends in a finished status.
#include "assistant/engine/engine.hpp"

#include <limits>

#include <boost/system/system_error.hpp>

#include "assistant/engine/compaction/compaction.hpp"
#include "assistant/engine/history.hpp"
#include "assistant/engine/prompt/skills_block.hpp"
#include "assistant/engine/prompt/system_prompt.hpp"
#include "assistant/engine/run/lifecycle.hpp"
#include "assistant/engine/run/run_endings.hpp"
#include "assistant/engine/run/run_error.hpp"
#include "assistant/engine/run_state.hpp"
#include "assistant/engine/turn_content.hpp"
#include "assistant/events/events.hpp"
#include "assistant/images/image_input.hpp"
#include "assistant/local_agent/dispatch.hpp"
#include "assistant/providers/catalog.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/providers/registry.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/services/app_services.hpp"
#include "assistant/tools/catalogue.hpp"
#include "assistant/tools/mcp/mcp_discovery.hpp"
#include "assistant/tools/router.hpp"
#include "db/transaction.hpp"
#include "util/log.hpp"
#include "util/redact.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant {

using detail::RunState;
using detail::TurnEnd;
using records::AssistantMessage;

// Whatever emit_assistant_delta returns is dropped: a delta is a live update, while the reply's
// whole content is stored and announced by run_turn after the stream has ended.
void detail::RunState::emit_delta(const DeltaEnvelopes& envelopes, bool thinking, std::string_view text,
                                  std::optional<std::uint64_t> offset) const {
  (void)emit_assistant_delta(ctx.app.events, envelopes, thinking, text, offset);
}

namespace {

using Step = std::optional<RunOutcome>;  // none: go on with the next turn

std::unexpected<AssistantRunError> provider_failure(providers::ProviderError e) {
  return std::unexpected(AssistantRunError(ProviderFailure{std::move(e)}));
}

struct TurnInput {
  AssistantMessage reply;  // stored empty, before the request
  // Queued messages the request carries, as it carries them: marked delivered once it is sent.
  std::vector<AssistantMessage> delivered;
  // The system message first, then the normalised history up to the reply's row.
  std::vector<providers::ProviderMessage> messages;
  // Stays empty when the connection takes no images or the session's workspace is not found.
  std::map<std::string, providers::EncodedImage> images;
};

// The run's endings, through its lifecycle.
boost::asio::awaitable<RunOutcome> cancel_run(RunState& run) {
  co_return co_await finish_run(run, RunEnding::cancelled(run.usage));
}
// A value in the result means that ending the run reported no error, not that the run succeeded.
// Callers check it first and then return the original failure themselves.
boost::asio::awaitable<RunOutcome> fail_run(RunState& run, Error failure) {
  co_return co_await finish_run(run, RunEnding::failed(std::move(failure), run.usage));
}

// ------------------------------------------------------------------ compaction in a run

// A compaction of the run, raced against its cancellation; a summary is announced.
boost::asio::awaitable<std::pair<CompactionEnd, std::string>> compact_in_run(RunState& run,
                                                                             records::CompactionTrigger trigger,
                                                                             bool forced) {
  // Three layers, read from the outside in below: whether the job finished, whether it succeeded,
  // and whether there was anything to compact. The job writes here by reference, and the outer
  // layer may be opened only after the race says that the job, not the cancellation, came first.
  std::optional<Result<std::optional<CompactionResult>>> done;
  auto job = [&]() -> rt::Task<void> {
    done = co_await compact_session_history(run.ctx.app.credentials, run.ctx.db, run.session, run.connection, trigger,
                                            forced, run.req.run_id, std::nullopt, run.req.cancel);
  };
  if (!co_await rt::race_void(job(), run.req.cancel)) co_return std::pair{CompactionEnd::Cancelled, std::string()};
  if (!*done) co_return std::pair{CompactionEnd::Failed, std::move(done->error().text)};
  if (!**done) co_return std::pair{CompactionEnd::NothingToCompact, std::string()};
  // The history is smaller now, so an earlier failed or fruitless attempt must no longer colour
  // the text of a later context-limit failure.
  run.compaction = ContextCompactionOutcome::none_recorded();
  auto& result = ***done;
  run.emit(records::SessionCompacted{std::move(result.compaction), std::move(result.summary_message)});
  co_return std::pair{CompactionEnd::Compacted, std::string()};
}

// ------------------------------------------------------------------ turn input

// The turn's reply, stored empty once the history it answers is settled (after a
// compaction) and before its request: a message sent while the model is silent is placed
// after it and waits for the next turn.
boost::asio::awaitable<Result<AssistantMessage>> store_reply_row(RunState& run) {
  std::vector<records::ContentPart> empty_text(1, records::TextPart{});
  auto reply = co_await repository::insert_assistant_message(
      run.ctx.db, run.session.id, records::MessageRole::Assistant, std::move(empty_text), std::nullopt);
  // The row is announced only once it is stored; a storage error goes to the caller as it is.
  if (reply) run.emit(records::MessageCreated{*reply});
  co_return reply;
}

// `messages` as they stand once the reply's row is stored, cut before it: what the turn
// answers. Messages are placed in the order they were stored, so what came after the
// listing has a created time at least that of its newest message and is read again from
// there.
boost::asio::awaitable<Status> answered_by(RunState& run, std::vector<AssistantMessage>& messages,
                                           const std::string& reply_id) {
  // Needs `messages` in time order, with the newest last. Several messages can share the newest
  // time, so those at `from` are dropped and read again rather than risked twice. Listed times
  // 100, 200, 200 give from = 200: both at 200 go, the second listing returns them, then perhaps a
  // new one at 201, then the reply, and reading stops there. An empty list starts at the lowest
  // time and so reads everything.
  std::int64_t from = messages.empty() ? std::numeric_limits<std::int64_t>::min() : messages.back().created_at;
  auto later = co_await repository::list_assistant_messages_since(run.ctx.db, run.session.id, from);
  if (!later) co_return fail(std::move(later.error()));
  std::erase_if(messages, [&](const AssistantMessage& m) { return m.created_at >= from; });
  for (auto& m : *later) {
    if (m.id == reply_id) break;
    messages.push_back(std::move(m));
  }
  co_return Status{};
}

// None when the run was cancelled during an automatic compaction.
boost::asio::awaitable<std::expected<std::optional<TurnInput>, AssistantRunError>> assemble_turn_input(RunState& run) {
  using Out = std::expected<std::optional<TurnInput>, AssistantRunError>;
  auto& db = run.ctx.db;
  auto messages = co_await repository::list_assistant_messages(db, run.session.id);
  if (!messages) co_return persistence_error(std::move(messages.error().text));
  // Works on a copy: the full listing is still needed below, to be cut at the reply and searched
  // for queued messages.
  auto history = co_await load_compacted_history(db, run.session.id, *messages);
  if (!history) co_return persistence_error(std::move(history.error().text));
  if (should_auto_compact(*history, run.tools)) {
    auto [end, error] = co_await compact_in_run(run, records::CompactionTrigger::Automatic, false);
    if (end == CompactionEnd::Cancelled) co_return Out(std::nullopt);
    if (end == CompactionEnd::Failed) {
      log::warn(detail::kEngineTarget, "Automatic assistant history compaction failed session_id={} run_id={} error={}",
                run.session.id, run.req.run_id, error);
      // Not fatal: the turn goes on with the history as it was, and the failure is noted on the
      // run. The log line comes first because the text is moved away here.
      note_compaction_failed(run, std::move(error));
    } else if (end == CompactionEnd::Compacted) {
      // The compaction has stored a summary message, so the listing is read again to hold it.
      messages = co_await repository::list_assistant_messages(db, run.session.id);
      if (!messages) co_return persistence_error(std::move(messages.error().text));
    }
  }
  auto reply = co_await store_reply_row(run);
  if (!reply) co_return persistence_error(std::move(reply.error().text));
  if (auto st = co_await answered_by(run, *messages, reply->id); !st)
    co_return persistence_error(std::move(st.error().text));
  TurnInput input;
  input.reply = std::move(*reply);
  // A pending message counts as delivered only if it is in the listing cut at the reply. One that
  // arrived later is not found here and stays pending for another turn. The copies are taken
  // before the listing is moved away below.
  auto pending = co_await repository::list_pending_queued_message_ids(db, run.session.id);
  if (!pending) co_return persistence_error("Failed to list pending queued message ids: " + pending.error().text);
  for (const auto& id : *pending)
    if (auto m =
            std::find_if(messages->begin(), messages->end(), [&](const AssistantMessage& m) { return m.id == id; });
        m != messages->end())
      input.delivered.push_back(*m);
  // Loaded a second time because the first result served the size check: since then a compaction
  // may have changed what the model sees, and messages may have come in before the reply's row.
  history = co_await load_compacted_history(db, run.session.id, std::move(*messages));
  if (!history) co_return persistence_error(std::move(history.error().text));

  auto normalized = normalize_provider_history(*history);
  input.messages.reserve(normalized.size() + 1);
  input.messages.push_back(run.system_message);
  for (auto& m : normalized) input.messages.push_back(std::move(m));
  // A connection without image support gets its messages with the images taken out. Otherwise the
  // files are read through rt::blocking, since file access would hold up the coroutines' thread;
  // the messages must not change until that read is done.
  if (!providers::connection_supports_images(run.connection)) {
    omit_images(input.messages);
  } else if (run.session.context.workspace_id) {
    if (auto root = find_workspace_entry(*run.ctx.app.workspace_registry, *run.session.context.workspace_id)) {
      const auto& messages_ref = input.messages;
      auto read = [&] { return build_image_data(*root, messages_ref); };
      input.images = co_await rt::blocking(read);
    }
  }
  co_return Out(std::move(input));
}

// ------------------------------------------------------------------ turn outcomes

// A request that ends because it was cancelled (the run stopped, the app stopping, the
// transfer dropped) is no answer of the model's: the run ends cancelled and keeps its input.
bool cancelled_request(const RunState& run, ErrorKind kind) {
  return kind == ErrorKind::Cancelled || run.req.cancel.is_cancelled();
}

// The turn's reply row, empty, removed: its request was never answered.
boost::asio::awaitable<void> drop_reply(RunState& run, const std::string& reply_id) {
  if (auto st = co_await repository::delete_assistant_message(run.ctx.db, reply_id); !st) {
    // No announcement on this path: the row is still stored, so telling listeners that it is gone
    // would be wrong. The run goes on to its ending all the same.
    log::warn(detail::kEngineTarget, "Failed to delete an unanswered reply run_id={} message_id={} error={}",
              run.req.run_id, reply_id, st.error());
    co_return;
  }
  run.emit(records::MessageDeleted{reply_id});
}

// The stream could not be opened: the run's context-limit recovery, else the run fails.
boost::asio::awaitable<Step> handle_open_failure(RunState& run, providers::ProviderError error,
                                                 const std::string& reply_id) {
  if (cancelled_request(run, error.error_kind)) co_return co_await cancel_run(run);
  std::string display = providers::fmt_provider_error(error);
  // Holds the id while the row exists. It is emptied when the recovery drops the row, so the
  // clean-up further down does not delete it a second time.
  std::optional<std::string> reply(reply_id);
  if (start_context_limit_recovery(run, error.error_kind)) {
    // The turn that follows stores its own, after the summary; a compaction sees none.
    co_await drop_reply(run, *std::exchange(reply, std::nullopt));
    auto [end, text] = co_await compact_in_run(run, records::CompactionTrigger::ErrorRecovery, true);
    // Retry returns no ending, so drive_api_run starts another turn, which assembles its input
    // afresh from the compacted history. Fail leaves the switch and goes on to the ordinary
    // failure below.
    switch (end_context_limit_recovery(run, end, std::move(text))) {
      case Recovery::Retry: co_return std::nullopt;
      case Recovery::Cancelled: co_return co_await cancel_run(run);
      case Recovery::Fail: break;
    }
  }
  std::string failure = run_failure_text(run, "The request", error.error_kind, display);
  // The run is ended before its input is cleaned up; if the ending itself reports an error, that
  // error is returned and the messages stay.
  auto failed = co_await fail_run(run, Error{error.error_kind, failure, error.http_status});
  if (!failed) co_return failed;
  // With no tool round behind it the run has produced nothing, so the message that triggered it is
  // discarded along with the empty reply. After a round the conversation already holds work done
  // for that message, so just the empty reply goes.
  if (run.tool_iterations == 0)
    co_await discard_unanswered_run_input(run.ctx, run.session, run.req.run_id, run.req.trigger_message_id, reply);
  else if (reply) co_await drop_reply(run, *reply);
  // When the text was not reworded, the caller gets the original error with its kind and details;
  // otherwise a new error carries the longer text.
  if (failure == display) co_return provider_failure(std::move(error));
  co_return provider_failure(providers::ProviderError::request_failed(std::move(failure)));
}

// A stream that reported an error: the run fails, and the caller hears of it too.
boost::asio::awaitable<Step> fail_turn(RunState& run, ErrorKind kind, const std::string& error_text, bool empty_reply,
                                       const std::string& message_id) {
  if (cancelled_request(run, kind)) co_return co_await cancel_run(run);
  std::string failure = run_failure_text(run, "The request", kind, error_text);
  auto failed = co_await fail_run(run, Error{kind, failure});
  if (!failed) co_return failed;
  // A reply that broke off after some text was stored by run_turn and is kept, and so is the
  // message it answers. The input is discarded only when the first turn brought nothing at all.
  if (run.tool_iterations == 0 && empty_reply)
    co_await discard_unanswered_run_input(run.ctx, run.session, run.req.run_id, run.req.trigger_message_id, message_id);
  co_return provider_failure(providers::ProviderError::request_failed(std::move(failure)));
}

ToolCallContext tool_call_context(const RunState& run, const std::string& call_id) {
  return make_tool_call_context(run.session.id, run.req.run_id, call_id, run.req.cancel, run.session.context,
                                run.agent_root, run.shared);
}

struct ToolCallStored {
  records::AssistantToolCall call;
  AssistantMessage result_message;
};

// The call's outcome and its result message, in one transaction.
Result<ToolCallStored> store_tool_outcome(db::Connection& c, const RunState& run, const detail::RequestedToolCall& call,
                                          const ToolResult& outcome) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to update tool call: " + tx.error());
  // The update comes first because the result part below copies the start and completion times
  // from the updated row.
  auto updated =
      outcome ? repository::update_assistant_tool_call(c, run.req.run_id, call.id, records::ToolCallStatus::Completed,
                                                       *outcome, std::nullopt)
              : repository::update_assistant_tool_call(c, run.req.run_id, call.id, records::ToolCallStatus::Failed,
                                                       std::nullopt, outcome.error().text);
  if (!updated) return fail(std::move(updated.error()));
  // The model is told of a failure through the same kind of message: an error text "not found"
  // becomes {"error": "not found"}, while the call's row holds the text as its error and no
  // result.
  nlohmann::json payload = outcome ? *outcome : nlohmann::json{{"error", outcome.error().text}};
  records::ToolResultPart part{call.id, std::move(payload), updated->started_at, updated->completed_at};
  auto message = repository::insert_assistant_message(c, run.session.id, records::MessageRole::Tool, {std::move(part)},
                                                      std::nullopt);
  if (!message) return fail(std::move(message.error()));
  if (auto st = tx->commit(); !st) return fail("Failed to update tool call: " + st.error());
  return ToolCallStored{std::move(*updated), std::move(*message)};
}

// Runs the calls one after another, in the order the model asked for them. A tool that fails does
// not end the run: its error is stored as the result and the next turn shows it to the model. A
// cancellation or a storage error does end it.
boost::asio::awaitable<Step> run_tool_calls(RunState& run, std::vector<detail::RequestedToolCall> calls) {
  const auto& router = run.ctx.tools;
  for (auto& call : calls) {
    if (run.req.cancel.is_cancelled()) co_return co_await cancel_run(run);
    auto inserted =
        co_await repository::insert_assistant_tool_call(run.ctx.db, call.id, run.req.run_id, run.session.id, call.name,
                                                        call.arguments, records::ToolCallStatus::Running);
    // The row exists as running before the tool starts, so store_tool_outcome has something to
    // update and listeners see the call while it works.
    if (!inserted) co_return persistence_error(std::move(inserted.error().text));
    run.emit(records::ToolCallStarted{std::move(*inserted)});

    // Starts out as a refusal, which stands when the call came with a reason to refuse it: such a
    // call is recorded and answered like any failed one, but the router is not asked to run it.
    ToolResult outcome = fail(ErrorKind::Refused, call.refused.value_or(""));
    if (!call.refused) {
      ToolHost host{run.ctx.app, run.ctx.db, decisions::decision_services(run.ctx.app)};
      ToolCallContext context = tool_call_context(run, call.id);
      auto routed =
          co_await rt::race(router->route_tool_call(host, context, call.name, call.arguments), run.req.cancel);
      // Cancelled while the tool was at work: no outcome is stored here, and the calls after it
      // are not started.
      if (!routed) co_return co_await cancel_run(run);
      outcome = std::move(*routed);
    }
    // A failure may quote what the model service sent (a tool name, an argument).
    if (!outcome) outcome.error().text = redact_secrets(std::move(outcome.error().text));
    auto stored = co_await run.ctx.db.run([&](db::Connection& c) { return store_tool_outcome(c, run, call, outcome); });
    if (!stored) co_return persistence_error(std::move(stored.error().text));
    // The result message is stored either way, but announced as a new message only for a completed
    // call; a failed one is announced through its call alone.
    if (outcome) {
      run.emit(records::ToolCallCompleted{std::move(stored->call)});
      run.emit(records::MessageCreated{std::move(stored->result_message)});
    } else {
      run.emit(records::ToolCallFailed{std::move(stored->call)});
    }
  }
  // Counts rounds, not calls: three calls in one reply add 1. From the first round on, a later
  // failure leaves the triggering message in place.
  ++run.tool_iterations;
  co_return std::nullopt;
}

// ------------------------------------------------------------------ one turn

boost::asio::awaitable<Step> run_turn(RunState& run) {
  auto& token = run.req.cancel;
  // One request and its answer: the input is assembled and the reply's row stored, the stream
  // opened, queued messages marked, the answer streamed and stored, and then its end decides. An
  // empty Step asks drive_api_run for another turn; a value is the run's result.
  if (token.is_cancelled()) co_return co_await cancel_run(run);
  auto assembled = co_await assemble_turn_input(run);
  // Errors returned directly, here and for storage further down, have not gone through finish_run;
  // execute_assistant_run passes them to settle_unfinished_run.
  if (!assembled) co_return std::unexpected(std::move(assembled.error()));
  if (!*assembled) co_return co_await cancel_run(run);
  TurnInput input = std::move(**assembled);
  // The id is copied before the reply is moved, as it is needed until the turn ends.
  std::string message_id = input.reply.id;
  AssistantMessage reply_message = std::move(input.reply);

  providers::ProviderChatRequest request;
  request.run_id = run.req.run_id;
  request.session_id = run.session.id;
  request.model = run.connection.model_id;
  request.messages = std::move(input.messages);
  request.tools = run.tools;
  request.images = std::move(input.images);
  auto opened = co_await rt::race(run.transport->stream_chat(run.connection, std::move(request)), token);
  if (!opened) co_return co_await cancel_run(run);
  if (!*opened) co_return co_await handle_open_failure(run, std::move(opened->error()), message_id);
  std::unique_ptr<providers::ProviderEventStream> stream = std::move(**opened);

  // Marked only now that the stream is open: had the request failed to open, the messages would
  // still be pending and go out with a later one.
  if (!input.delivered.empty()) {
    auto marked = co_await repository::mark_sent_queued_messages_delivered(run.ctx.db, run.session.id, run.req.run_id,
                                                                           std::move(input.delivered));
    if (!marked) {
      std::string text = std::move(marked.error().text);
      auto failed = co_await fail_run(run, Error{ErrorKind::Other, text});
      if (!failed) co_return failed;
      co_return persistence_error(std::move(text));
    }
    if (!marked->empty()) run.emit(records::QueuedMessagesDelivered{std::move(*marked)});
  }

  // The reply while it streams, for the commands that read the conversation meanwhile.
  LiveReplyHandle live(run.ctx.app.live_replies, message_id);
  // A reference into the live reply, which other commands may read at the same time, so changes to
  // it are made under its lock.
  auto& content = live.reply().content;
  TurnEnd end = co_await detail::stream_turn(run, *stream, message_id, live.reply());
  // The provider's stream is released before the content is stored and the tools run, which may
  // take long.
  stream.reset();

  bool empty = is_empty_reply(content);
  // A partial reply is kept even when the turn was cancelled or failed. An empty one is written
  // only for a completed turn, with ensure_nonempty_content filling a list that has no parts.
  if (!empty || end.kind == TurnEnd::Kind::Completed) {
    if (content.empty()) {
      std::lock_guard guard(live.reply().lock);
      content = ensure_nonempty_content(std::move(content));
    }
    auto written = co_await repository::store_assistant_message_content(run.ctx.db, message_id, content);
    if (!written) co_return persistence_error(std::move(written.error().text));
    // Closed after the write, so the text can be found in the live reply until the stored row has
    // it.
    live.close();
    {
      // A reader that took hold of the reply before it was closed may still be using it, so moving
      // the content out needs the lock too. The block ends the lock's scope before anything else
      // is awaited.
      std::lock_guard guard(live.reply().lock);
      reply_message.content = std::move(content);
    }
    run.emit(records::AssistantMessageCompleted{std::move(reply_message)});
  }

  switch (end.kind) {
    case TurnEnd::Kind::Completed:
      // A completed answer that asks for no tools is the end of the run; with tool calls, their
      // results have to go back to the model in another turn.
      if (end.tool_calls.empty()) co_return co_await finish_run(run, RunEnding::completed(run.usage));
      log::info(detail::kEngineTarget, "Assistant engine: executing {} tool call(s) (iteration {})",
                end.tool_calls.size(), run.tool_iterations + 1);
      co_return co_await run_tool_calls(run, std::move(end.tool_calls));
    case TurnEnd::Kind::Cancelled: co_return co_await cancel_run(run);
    // Here the error is text and kind noted from the stream; the StreamError case below carries a
    // whole provider error that must be formatted first. Both then take the same road.
    case TurnEnd::Kind::ProviderError: co_return co_await fail_turn(run, end.error_kind, end.error, empty, message_id);
    case TurnEnd::Kind::StreamError:
      co_return co_await fail_turn(run, end.stream_error->error_kind, providers::fmt_provider_error(*end.stream_error),
                                   empty, message_id);
  }
  co_return std::nullopt;
}

// ------------------------------------------------------------------ the model API's turns

// A begun run on a model API: its transport, the offered tools and the system prompt, then
// turn after turn until one returns an ending.
boost::asio::awaitable<RunOutcome> drive_api_run(RunState& run) {
  // The order matters: the tools are settled first, because the shell check and the system prompt
  // are both worked out from the list. Tools and prompt are built once and then sent unchanged
  // with each turn's request.
  auto& ctx = run.ctx;
  auto& req = run.req;
  auto transport = providers::resolve_provider_transport(run.connection.protocol_id, ctx.app.credentials);
  if (!transport) co_return provider_failure(std::move(transport.error()));
  run.transport = std::move(*transport);

  auto mcp_tools = co_await discover_session_mcp_tools(ctx.app, run.session, req.run_id);
  run.tools = ctx.tools->build_tool_definitions(run.session.context, mcp_tools);

  const SharedWorkspaceRegistry& registry = *ctx.app.workspace_registry;
  const auto& context = run.session.context;
  auto skills_job = [&] { return build_session_skills_block(registry, *ctx.app.config, context); };
  auto skills = co_await rt::blocking(skills_job);
  // The run has a shell when it was offered the catalogue's shell tool.
  auto runs_shell = [](const tools::ToolDefinition& t) {
    const tools::BuiltinTool* row = tools::find_builtin_tool(t.name);
    return row && row->offer == tools::Offer::Shell;
  };
  bool has_shell = std::any_of(run.tools.begin(), run.tools.end(), runs_shell);
  // Stays at NoShellTool when no shell was offered, so the sandbox is not started just to describe
  // it in the prompt.
  ShellSandbox shell = ShellSandbox::NoShellTool;
  if (has_shell) {
    // The first answer probes the sandbox by starting it.
    const ToolRouter& router = *ctx.tools;
    auto probe = [&router] { return router.shell_sandbox(); };
    shell = co_await rt::blocking(probe);
  }
  SystemPromptInput prompt{context, std::move(skills), run.tools, req.trigger, shell};
  run.system_message = {records::MessageRole::System, {records::TextPart{build_system_prompt(prompt)}}};

  // Stored as a user message before the loop, so the first turn finds it when it lists the
  // session's messages; it is not passed to the request separately.
  if (auto opening = build_scheduled_run_prompt(run.session, req.trigger)) {
    std::vector<records::ContentPart> text(1, records::TextPart{std::move(*opening)});
    auto inserted = co_await repository::insert_assistant_message(ctx.db, run.session.id, records::MessageRole::User,
                                                                  std::move(text), run_opening_metadata(req.trigger));
    if (!inserted) co_return persistence_error(std::move(inserted.error().text));
    run.emit(records::MessageCreated{std::move(*inserted)});
  }

  // Sets no limit on the number of turns: the loop goes on while the model asks for tools or a
  // recovery calls for a retry.
  for (;;) {
    Step step = co_await run_turn(run);
    if (step) co_return std::move(*step);
  }
}

// Begins the run, then hands it to its road: a CLI agent's driver, or the model API's turns.
boost::asio::awaitable<RunOutcome> carry_out_run(RunState& run) {
  auto begun = co_await begin_run(run);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // The run already has its ending, so there is nothing left to drive, and the result is a
  // success.
  if (*begun == Begun::Ended) co_return RunOutcome{};
  if (providers::is_cli_protocol(run.connection.protocol_id)) co_return co_await local_agent::drive_cli_run(run);
  co_return co_await drive_api_run(run);
}

}  // namespace

boost::asio::awaitable<RunOutcome> execute_assistant_run(RunContext context, AssistantRunRequest request) {
  if (!context.tools) context.tools = tools::builtin_tool_router();
  RunState run{{context, request}};
  RunOutcome outcome;
  try {
    outcome = co_await carry_out_run(run);
  } catch (const boost::system::system_error& e) {
    // An aborted operation is passed on as an exception instead of being recorded as a storage
    // failure.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    outcome = persistence_error(e.what());
  } catch (const std::exception& e) {
    outcome = persistence_error(e.what());
  }
  // Stands after the try block because C++ allows no co_await inside a handler. It is reached for
  // each failed outcome, including runs that fail_run has already ended, so settling must cope
  // with a row that is finished.
  if (!outcome) co_await settle_unfinished_run(run, outcome.error());
  co_return outcome;
}

}  // namespace vexa::assistant
