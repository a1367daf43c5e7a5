/*
 * Bridges a CLI agent's turn and the assistant's stored conversation: it picks the text and images
 * the agent is given, records what the agent says and does, and remembers which CLI session it ran
 * in. Each write of a message or tool call goes to the repository first, and its UI event follows
 * only when the write succeeded. CliTurn carries the state across attempts: slot and
 * trigger_prompt let a retry reuse what an earlier attempt stored, while session is a working copy
 * that is changed in memory and then written back. A continued CLI session gets the bare prompt; a
 * fresh one may also get a byte-limited summary and recent history in front of it.
 */
#include "assistant/local_agent/turn.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "assistant/engine/compaction/compaction.hpp"
#include "assistant/engine/compaction/compaction_policy.hpp"
#include "assistant/engine/prompt/skills_block.hpp"
#include "assistant/engine/prompt/system_prompt.hpp"
#include "assistant/events/events.hpp"
#include "assistant/images/image_store.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/records/part_lists.hpp"
#include "assistant/services/app_services.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::local_agent {

namespace {
constexpr std::string_view kTurnLog = "vexa_lib::assistant::local_agent";
// 14 bytes long; the size limits further down count on that length.
constexpr std::string_view kMarker = "...[truncated]";
}  // namespace

// The result is dropped, so an event that could not be emitted does not end the turn.
void CliTurn::emit(records::AssistantUiEvent event) const {
  (void)emit_assistant_event(ctx.app.events, session, run_id, std::move(event));
}

Task<Result<records::AssistantMessage>> insert_cli_turn_message(CliTurn& turn, std::string_view source) {
  // A retry lands here and gets the message of the earlier attempt, so one turn does not leave a
  // second assistant message or announce it twice.
  if (turn.slot) co_return *turn.slot;
  // One empty text part stands in until the agent has produced something to store.
  std::vector<records::ContentPart> placeholder(1, records::TextPart{});
  nlohmann::json metadata = nlohmann::json::object();
  metadata["source"] = std::string(source);
  auto m = co_await repository::insert_assistant_message(turn.ctx.db, turn.session.id, records::MessageRole::Assistant,
                                                         std::move(placeholder), std::move(metadata));
  if (!m) co_return std::unexpected(m.error());
  turn.emit(records::MessageCreated{*m});
  // Set only after the insert succeeded, so a failed insert leaves the slot empty and the next
  // call tries again.
  turn.slot = *m;
  co_return *m;
}

// Ends the message that insert_cli_turn_message opened, replacing its whole content. turn.slot is
// left alone and still holds the message as it was inserted.
Task<Status> save_cli_message_content(CliTurn& turn, const records::AssistantMessage& message,
                                      const std::vector<records::ContentPart>& parts) {
  auto kept = records::collect_cli_turn_parts(parts);
  if (kept.empty()) kept.emplace_back(records::TextPart{});
  auto updated = co_await repository::update_assistant_message_content(turn.ctx.db, message.id, std::move(kept));
  if (!updated) co_return std::unexpected(updated.error());
  turn.emit(records::AssistantMessageCompleted{std::move(*updated)});
  co_return Status{};
}

Task<void> flush_cli_message_mid_turn(const RunContext& ctx, const records::AssistantSession& session,
                                      const std::string& run_id, const std::string& message_id,
                                      const std::vector<records::ContentPart>& parts,
                                      std::optional<std::chrono::steady_clock::time_point>& last,
                                      std::string_view what) {
  auto kept = records::collect_cli_turn_parts(parts);
  // With nothing worth showing yet, the stored placeholder stays and no event goes out.
  if (kept.empty()) co_return;
  auto saved = co_await repository::update_assistant_message_content(ctx.db, message_id, std::move(kept));
  if (!saved) {
    log::warn(kTurnLog, "Failed to flush {}assistant message content mid-turn error={} message_id={}", what,
              saved.error(), message_id);
    co_return;
  }
  auto now = std::chrono::steady_clock::now();
  // Only the event is held back; the content is already stored by now. With flushes at 0, 150 and
  // 250 ms, all three are stored and the first and last are announced. The last event carries the
  // full content, so what the skipped one would have shown is not lost. An empty `last` lets the
  // first flush through.
  if (last && now - *last < std::chrono::milliseconds(200)) co_return;
  last = now;
  (void)emit_assistant_event(ctx.app.events, session, run_id, records::AssistantMessageUpdated{std::move(*saved)});
}

// Two failures are treated differently: a row that cannot be updated is logged and reported as
// success, so the turn goes on without a tool-result message, while a failed insert of that
// message is returned to the caller.
Task<Status> finish_cli_tool_call(const RunContext& ctx, const records::AssistantSession& session,
                                  const std::string& run_id, CliToolEnd end, std::string_view what) {
  auto status = end.failed ? records::ToolCallStatus::Failed : records::ToolCallStatus::Completed;
  auto updated = co_await repository::update_assistant_tool_call(ctx.db, run_id, end.call_id, status,
                                                                 std::move(end.result), end.error);
  if (!updated) {
    log::warn(kTurnLog, "{} update failed even after tool_use was registered tool_call_id={} error={}", what,
              end.call_id, updated.error());
    co_return Status{};
  }
  // Both times are copied out here because the row is moved into the event below, and the
  // tool-result message still needs them.
  std::optional<std::int64_t> started_at = updated->started_at, completed_at = updated->completed_at;
  auto emit = [&](records::AssistantUiEvent e) {
    (void)emit_assistant_event(ctx.app.events, session, run_id, std::move(e));
  };
  if (end.failed) emit(records::ToolCallFailed{std::move(*updated)});
  else emit(records::ToolCallCompleted{std::move(*updated)});
  // The call id ties this result to its call; group_messages later relies on the match to keep the
  // two together in carried-over history.
  std::vector<records::ContentPart> parts{
      records::ToolResultPart{end.call_id, std::move(end.payload), started_at, completed_at}};
  auto message = co_await repository::insert_assistant_message(
      ctx.db, session.id, records::MessageRole::Tool, std::move(parts), nlohmann::json{{"source", end.source}});
  if (!message) co_return std::unexpected(message.error());
  emit(records::MessageCreated{std::move(*message)});
  co_return Status{};
}

Task<Status> store_cli_session_id(CliTurn& turn, const std::string& id, std::string_view provider) {
  auto& c = turn.session.context;
  // Id and provider count as a pair: the same id under another provider is still written. An
  // unchanged pair costs no write and leaves updated_at as it was.
  if (c.cli_session_id == id && c.cli_session_provider == provider) co_return Status{};
  c.cli_session_id = id;
  c.cli_session_provider = std::string(provider);
  turn.session.updated_at = now_ms();
  auto saved = co_await repository::update_assistant_session(turn.ctx.db, turn.session);
  if (!saved) co_return std::unexpected(saved.error());
  co_return Status{};
}

// Id and provider are dropped together so that neither is left describing a session without the
// other. The kept token total is not touched; it carries the id of the session it was counted for.
Task<Status> clear_cli_session_id(CliTurn& turn) {
  turn.session.context.cli_session_id.reset();
  turn.session.context.cli_session_provider.reset();
  turn.session.updated_at = now_ms();
  auto saved = co_await repository::update_assistant_session(turn.ctx.db, turn.session);
  if (!saved) co_return std::unexpected(saved.error());
  co_return Status{};
}

Task<void> keep_cli_session_total(CliTurn& turn, const records::RunUsage& total) {
  const auto& id = turn.session.context.cli_session_id;
  // A total is stored under its session's id, so without an id there is nothing to file it under.
  if (!id) co_return;
  records::CliSessionTotal kept{*id, total};
  // The turn's copy too: a later write of the whole copy keeps it.
  turn.session.context.cli_session_total = kept;
  auto st = co_await repository::keep_cli_session_total(turn.ctx.db, turn.session.id, std::move(kept));
  if (!st)
    log::warn(kTurnLog,
              "Failed to keep the CLI session's token total; its next run may count this one's too "
              "run_id={} error={}",
              turn.run_id, st.error());
}

Task<std::string> build_cli_system_prompt(CliTurn& turn) {
  auto& ctx = turn.ctx;
  const auto& context = turn.session.context;
  auto tools = ctx.tools->build_tool_definitions(context, {});
  const SharedWorkspaceRegistry& registry = *ctx.app.workspace_registry;
  const config::ConfigManager& config = *ctx.app.config;
  // The lambda holds references to locals of this coroutine, which live on in its frame until the
  // co_await below has the result.
  auto skills_job = [&] { return build_session_skills_block(registry, config, context); };
  auto skills = co_await rt::blocking(skills_job);
  SystemPromptInput input{context, std::move(skills), tools, turn.trigger, ShellSandbox::NoShellTool};
  co_return build_system_prompt(input);
}

// The limit is in bytes and includes the marker: a limit of 20 leaves 6 bytes for text before the
// 14-byte marker. Text that already fits is returned unchanged.
std::string truncate_with_marker(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // No room for any text next to the marker, so the bare word is returned. The check also keeps
  // the unsigned subtraction below from wrapping.
  if (limit <= kMarker.size()) return "[truncated]";
  std::string out(utf8_prefix(text, limit - kMarker.size()));
  out += kMarker;
  return out;
}

std::string format_queued_user_messages(const std::vector<records::AssistantMessage>& messages) {
  // A lone message is passed on as it was written, without heading or number.
  if (messages.size() == 1) return repository::message_plain_text(messages[0]);
  std::string out = "The user sent these additional messages while you were working. Respond to them in order:";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::string text = repository::message_plain_text(messages[i]);
    // Blank messages are skipped but keep their number: with the second of three blank, the agent
    // sees Message 1 and Message 3.
    if (trim_white_space(text).empty()) continue;
    out += fmt::format("\n\nMessage {}:\n{}", i + 1, text);
  }
  return out;
}

namespace {

// Start of the last character at or after byte `from`.
std::size_t char_start_at_or_after(std::string_view s, std::size_t from) {
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the loop has stepped past them.
  // Moving forward can only shorten the tail cut here, never push it over its limit.
  return from;
}

// Puts a message that makes tool calls in one group with the tool messages answering it, so that
// history is kept or dropped without parting a call from its results. Other messages form a group
// of their own. The groups point into `messages`, which must outlive them and stay unchanged.
std::vector<std::vector<const records::AssistantMessage*>> group_messages(
    const std::vector<records::AssistantMessage>& messages) {
  std::vector<std::vector<const records::AssistantMessage*>> groups;
  for (std::size_t i = 0; i < messages.size();) {
    const auto& m = messages[i];
    std::vector<std::string> call_ids = records::collect_variant_texts_2(m.content);
    std::vector<const records::AssistantMessage*> g{&m};
    ++i;
    if (!call_ids.empty()) {
      while (i < messages.size() && messages[i].role == records::MessageRole::Tool) {
        bool any = false, all = true;
        for (const auto& p : messages[i].content)
          if (auto* r = std::get_if<records::ToolResultPart>(&p)) {
            any = true;
            all = all && std::find(call_ids.begin(), call_ids.end(), r->tool_call_id) != call_ids.end();
          }
        // A tool message joins only if it has results and all of them answer this message's calls.
        // One without results, or with a foreign id, ends the group and starts the next one.
        if (!any || !all) break;
        g.push_back(&messages[i]);
        ++i;
      }
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace

// Builds the first prompt of a new CLI session from up to 64000 bytes of summary, about 32000
// bytes of recent history and the prompt itself. A blank summary counts as none, and parts that
// are empty lose their heading too.
std::string build_fresh_cli_session_context(std::optional<std::string> summary,
                                            const std::vector<records::AssistantMessage>& messages,
                                            std::string_view prompt) {
  std::optional<std::string> used;
  if (summary) {
    auto t = trim_white_space(*summary);
    if (!t.empty()) {
      // The kept pieces add up to the limit: 42613 bytes of head, 14 of marker, 59 of omission
      // note and 21314 of tail make 64000. Changing the note or the marker means adjusting the
      // head or tail size. About two thirds go to the beginning of the summary.
      if (t.size() > 64000) {
        std::string s(utf8_prefix(t, 42613));
        s += kMarker;
        s += "\n\n[... middle of oversized compacted summary omitted ...]\n\n";
        s += t.substr(char_start_at_or_after(t, t.size() - 21314));
        used = std::move(s);
      } else {
        used = std::string(t);
      }
    }
  }

  auto groups = group_messages(messages);
  std::vector<std::vector<std::string>> taken;  // newest group first
  std::size_t bytes = 0, lines = 0;
  // Walks from the newest group back, so the oldest history is what gets lost. The line count is
  // tested only between groups, so a group is never split for it: after 15 lines, a group of 3 is
  // still taken and makes 18.
  for (auto g = groups.rbegin(); g != groups.rend() && lines < 16; ++g) {
    std::vector<records::AssistantMessage> copy;
    for (auto* m : *g) copy.push_back(*m);
    auto rendered = render_recent_history_lines(copy);
    if (rendered.empty()) continue;
    std::size_t size = 0;
    // The 2 is the blank line that joins the entries later.
    for (auto& l : rendered) size += l.size() + 2;
    if (bytes + size > 32000) {
      // A group that does not fit ends the walk, even if an older, smaller one would fit, so the
      // history has no gap. With 30000 bytes taken, a group of 2500 is left out. Only when nothing
      // is taken yet is the group cut instead, so that the newest exchange is not missing
      // altogether.
      if (!taken.empty()) break;
      std::vector<std::string> cut;
      for (auto& l : rendered) {
        // Keeps 32000 - bytes at 1 or more; past the limit the unsigned subtraction would wrap to
        // a huge value. A first line of 20000 bytes uses 20002 and leaves 11998 for the next.
        if (bytes > 31999) break;
        std::string line = truncate_with_marker(l, 32000 - bytes);
        bytes += line.size() + 2;
        cut.push_back(std::move(line));
      }
      lines += cut.size();
      taken.push_back(std::move(cut));
      break;
    }
    bytes += size;
    lines += rendered.size();
    taken.push_back(std::move(rendered));
  }
  std::string recent;
  // Turns the newest-first groups around again; the lines within a group are already in reading
  // order.
  for (auto g = taken.rbegin(); g != taken.rend(); ++g)
    for (auto& l : *g) {
      if (!recent.empty()) recent += "\n\n";
      recent += l;
    }

  log::info("vexa::cli_session",
            "Prepared fresh CLI session context components compacted_summary_chars={} recent_context_chars={} "
            "current_prompt_chars={}",
            used ? utf8_length(*used) : 0, utf8_length(recent), utf8_length(prompt));

  std::string out =
      "This is a new CLI session. VEXA has carried forward the conversation context below. Continue from it; do not "
      "treat the current prompt in isolation.";
  if (used) {
    out += "\n\nEarlier compacted summary:\n" + *used;
    if (!recent.empty()) out += "\n\nRecent conversation after that summary (oldest to newest):\n" + recent;
  } else if (!recent.empty()) {
    out += "\n\nRecent conversation in this VEXA session (oldest to newest):\n" + recent;
  }
  out += "\n\nCurrent user/task prompt to answer:\n";
  out += trim_white_space(prompt);
  out +=
      "\n\nIf the current prompt is a short reference such as `1`, `yes`, `that`, or `continue`, resolve it from the "
      "recent conversation above. If the needed detail is not present, use the read-only `history_query` tool before "
      "asking the user to repeat context.";
  return out;
}

// The prompt comes from the first source that has one: the trigger text of an earlier attempt, a
// scheduled run's opening, the queued messages delivered to this run, then the newest user
// message. Only a fresh session gets history added, since a resumed one is given just the new
// prompt.
Task<Result<std::string>> build_cli_turn_input(CliTurn& turn, CliProtocol protocol, bool fresh_session) {
  auto& db = turn.ctx.db;
  std::string prompt;
  if (turn.trigger_prompt) {
    prompt = *turn.trigger_prompt;
  } else if (auto opening = build_scheduled_run_prompt(turn.session, turn.trigger)) {
    // Stored once per run: a retried attempt reuses the text.
    std::vector<records::ContentPart> parts(1, records::TextPart{*opening});
    nlohmann::json metadata = run_opening_metadata(turn.trigger);
    metadata["source"] = std::string(protocol_id(protocol)) + "-trigger";
    auto stored = co_await repository::insert_assistant_message(db, turn.session.id, records::MessageRole::User,
                                                                std::move(parts), std::move(metadata));
    if (!stored) co_return std::unexpected(stored.error());
    turn.emit(records::MessageCreated{*stored});
    prompt = repository::message_plain_text(*stored);
    turn.trigger_prompt = prompt;
  } else {
    auto delivered = co_await repository::list_delivered_queued_messages(db, turn.session.id, turn.run_id);
    if (!delivered) co_return std::unexpected(delivered.error());
    if (!delivered->empty()) {
      prompt = format_queued_user_messages(repository::queued_messages_to_messages(std::move(*delivered)));
    } else {
      auto all = co_await repository::list_assistant_messages(db, turn.session.id);
      if (!all) co_return std::unexpected(all.error());
      // Searching from the back finds the newest user message, past any assistant or tool messages
      // after it.
      auto it =
          std::find_if(all->rbegin(), all->rend(), [](const auto& m) { return m.role == records::MessageRole::User; });
      if (it == all->rend())
        co_return fail(ErrorKind::Other, fmt::format("No user message found for {} run", display_name(protocol)));
      prompt = repository::message_plain_text(*it);
    }
  }
  if (!fresh_session) co_return prompt;

  // Read after the prompt was settled, so an opening stored above is part of this list.
  auto all = co_await repository::list_assistant_messages(db, turn.session.id);
  if (!all) co_return std::unexpected(all.error());
  auto history = co_await load_compacted_history(db, turn.session.id, std::move(*all));
  if (!history) co_return std::unexpected(history.error());
  // The summary is loaded separately below and gets its own section; left in the history, it would
  // appear twice.
  std::erase_if(*history, [](const auto& m) { return is_compaction_summary_message(m); });

  std::optional<std::string> summary;
  auto latest = co_await repository::load_latest_assistant_compaction(db, turn.session.id);
  if (!latest) co_return std::unexpected(latest.error());
  // A compaction without a summary message, or one whose message is gone, simply gives no summary;
  // only a failed read is an error.
  if (*latest && (*latest)->summary_message_id) {
    auto m = co_await repository::load_assistant_message(db, *(*latest)->summary_message_id);
    if (!m) co_return std::unexpected(m.error());
    if (*m) summary = join_text_parts((*m)->content);
  }
  // The history normally holds the prompt itself, so one message with visible text is no context
  // yet. Counting stops at two because that already decides it.
  std::size_t rendering = 0;
  for (const auto& m : *history) {
    bool renders = std::any_of(m.content.begin(), m.content.end(), [](const auto& p) {
      auto t = render_content_part_brief(p);
      return t && !trim_white_space(*t).empty();
    });
    if (renders && ++rendering >= 2) break;
  }
  // A first message in an empty conversation therefore goes out bare, without the text about
  // carried-forward context. A summary with text is enough by itself, however short the history.
  if (rendering >= 2 || (summary && !trim_white_space(*summary).empty()))
    co_return build_fresh_cli_session_context(std::move(summary), *history, prompt);
  co_return prompt;
}

// Each image stands alone: one that cannot be resolved or read is logged and left out, and the
// others are still sent in order.
std::vector<CliImage> resolve_cli_images(const std::optional<std::filesystem::path>& root,
                                         const std::vector<records::ContentPart>& parts) {
  std::vector<CliImage> out;
  if (!root) return out;
  for (const auto& p : parts) {
    auto* img = std::get_if<records::ImagePart>(&p);
    if (!img) continue;
    auto path = resolve_image_reference(*root, img->path);
    if (!path) {
      log::warn(kTurnLog, "CLI image: non-store/escaping path rejected; skipping path={}", img->path);
      continue;
    }
    std::ifstream in(*path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set and ends up here, instead of being sent
    // as an empty image.
    if (!in.good() && !in.eof()) {
      log::warn(kTurnLog, "CLI image: read failed; skipping path={}", img->path);
      continue;
    }
    out.push_back({img->media_type, base64_encode(bytes)});
  }
  return out;
}

namespace {
// Follows the choice of build_cli_turn_input between queued messages and the newest user message,
// so images match the text. For a scheduled run, that function has to come first: it stores the
// opening, and before that the newest user message is an older one whose images would be picked
// up. The result holds image parts only.
Task<std::vector<records::ContentPart>> turn_image_parts(CliTurn& turn) {
  std::vector<records::ContentPart> out;
  auto delivered = co_await repository::list_delivered_queued_messages(turn.ctx.db, turn.session.id, turn.run_id);
  if (!delivered)
    log::warn(kTurnLog, "CLI image: queued-message read failed; sending text only error={}", delivered.error());
  if (delivered && !delivered->empty()) {
    for (const auto& q : *delivered)
      for (const auto& p : q.message.content)
        if (std::holds_alternative<records::ImagePart>(p)) out.push_back(p);
    // Returns even when the delivered messages had no images, so those of an earlier message are
    // not attached to them.
    co_return out;
  }
  auto all = co_await repository::list_assistant_messages(turn.ctx.db, turn.session.id);
  if (!all) {
    log::warn(kTurnLog, "CLI image: message read failed; sending text only error={}", all.error());
    co_return out;
  }
  auto it =
      std::find_if(all->rbegin(), all->rend(), [](const auto& m) { return m.role == records::MessageRole::User; });
  if (it != all->rend())
    for (const auto& p : it->content)
      if (std::holds_alternative<records::ImagePart>(p)) out.push_back(p);
  co_return out;
}
}  // namespace

Task<std::vector<CliImage>> collect_cli_turn_images(CliTurn& turn) {
  auto parts = co_await turn_image_parts(turn);
  // Checked before the workspace root, so a turn without images does not log a warning about a
  // missing root.
  if (parts.empty()) co_return std::vector<CliImage>{};
  if (!turn.workspace_root) {
    log::warn(kTurnLog, "CLI image: no workspace root for session; sending text only");
    co_return std::vector<CliImage>{};
  }
  co_return resolve_cli_images(turn.workspace_root, parts);
}

// Gives file paths where collect_cli_turn_images gives encoded bytes; the files are not opened
// here.
Task<std::vector<std::string>> resolve_codex_images(CliTurn& turn) {
  std::vector<std::string> out;
  auto parts = co_await turn_image_parts(turn);
  if (parts.empty()) co_return out;
  if (!turn.workspace_root) {
    log::warn(kTurnLog, "Codex image: no workspace root for session; sending text only");
    co_return out;
  }
  for (const auto& p : parts) {
    // std::get throws on any other kind of part, so this depends on turn_image_parts returning
    // nothing but images.
    const auto& img = std::get<records::ImagePart>(p);
    if (auto path = resolve_image_reference(*turn.workspace_root, img.path)) out.push_back(path->string());
    else log::warn(kTurnLog, "Codex image: non-store/escaping/missing path rejected; skipping path={}", img.path);
  }
  co_return out;
}

}  // namespace vexa::assistant::local_agent
