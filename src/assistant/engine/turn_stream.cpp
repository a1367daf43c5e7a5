// The streaming half of a model turn: stream items raced against the run's cancellation,
// deltas announced one by one, the message content stored in batches.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "assistant/engine/run_state.hpp"
#include "assistant/engine/turn_content.hpp"
#include "assistant/events/events.hpp"
#include "assistant/repository/async.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::detail {

namespace {

// The batches fall due by the 100 ms and the clock is read after every item: the coarse
// clock (a few ms fine) costs a seventh of the precise one.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
constexpr auto kFlushInterval = std::chrono::milliseconds(100);
constexpr std::size_t kFlushBytes = 16 * 1024;
// How far the reader may get ahead of the stored copy before it waits for the writer.
constexpr std::size_t kBacklog = 1024 * 1024;

enum class StreamedText { Text, Thinking };

// The stored copy of a streaming reply. The reply itself is the reader's (the turn's
// LiveReply): this keeps only how much of it is due to be written. Deltas that extend the last part
// are sent as appends; any other change rewrites the content. The writes run beside the
// reading (see `store`): the reader only notes what changed and wakes the writer when a
// batch is due. A whole write takes the JSON of the reply as it stands when the write
// starts, on the strand, between the reader's steps.
class ContentWriter {
 public:
  ContentWriter(RunState& run, const std::string& message_id, const std::vector<records::ContentPart>& content,
                boost::asio::any_io_executor ex)
      : run_(run), message_id_(message_id), content_(content), wake_(ex, 1), caught_up_(ex, 1) {}

  void extended(StreamedText kind, std::string_view delta) {
    if (pending_ == 0) kind_ = kind;
    if (kind != kind_) reshaped_ = true;
    pending_ += delta.size();
    unsaved_ += delta.size();
    streamed_ += delta.size();
  }
  void reshaped(std::size_t bytes) {
    reshaped_ = true;
    unsaved_ += bytes;
    streamed_ += bytes;
  }

  // Called by the reader after each item: wakes the writer when a batch is due and no
  // write is under way (what comes meanwhile waits for the next batch).
  void poke(Clock::time_point now) {
    if (writing_ || woken_ || !due(now)) return;
    // Sent once until the writer takes it: the reader may go on for many items first.
    woken_ = true;
    wake_.try_send(boost::system::error_code{});
  }
  // Called by the reader after `poke` when `behind`: a reader far ahead of the writer waits until the
  // writer has taken what it read, so what waits to be stored stays short (each write
  // copies it) and a long reply is not stored whole near its end.
  bool behind() const { return unsaved_ >= kBacklog; }
  boost::asio::awaitable<void> keep_up() {
    while (unsaved_ >= kBacklog && !closed_) {
      waiting_ = true;
      // A writer that is idle is woken; one that is writing takes the batch when it ends.
      if (!writing_ && !woken_) {
        woken_ = true;
        wake_.try_send(boost::system::error_code{});
      }
      auto [ec] = co_await caught_up_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      waiting_ = false;
      // Cancelled: the run stops, the reader with it.
      if (ec) co_return;
    }
  }

  // The reader is done: the writer ends after the write under way, if any.
  void close() {
    closed_ = true;
    wake_.try_send(boost::system::error_code{});
  }

  // The writer: one batch at a time, until `close`.
  boost::asio::awaitable<void> store() {
    for (;;) {
      if (closed_) co_return;
      // What is due already is written at once: a reader that ran ahead during the last
      // write waits for this writer and sends no wake-up. Each write takes what is due or
      // yields, so this never spins.
      if (!due(Clock::now())) {
        auto [ec] = co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        woken_ = false;
        if (ec || closed_) co_return;
        // A wake-up sent while the last write was being started may find nothing due.
        if (!due(Clock::now())) continue;
      }
      writing_ = true;
      co_await flush();
      writing_ = false;
    }
  }

 private:
  bool due(Clock::time_point now) const {
    if (pending_ == 0 && !reshaped_) return false;
    return unsaved_ >= kFlushBytes || now - last_ >= kFlushInterval;
  }

  // Copied once, when its write starts: deltas only extend the last part until a reshape.
  std::string pending_text() const {
    const auto& last = content_.back();
    const std::string& text = std::holds_alternative<records::TextPart>(last)
                                  ? std::get<records::TextPart>(last).text
                                  : std::get<records::ThinkingPart>(last).text;
    return text.substr(text.size() - pending_);
  }

  // What was read so far is taken by a write (or dropped by a broken stream).
  void taken() {
    pending_ = 0;
    unsaved_ = 0;
    if (waiting_) caught_up_.try_send(boost::system::error_code{});
  }

  // The whole reply as it stands: what is pending is in it.
  repository::StreamedJson whole() {
    taken();
    reshaped_ = false;
    return repository::streamed_content_json(
        content_, providers::kMaxReplyBytes - std::min(streamed_, providers::kMaxReplyBytes));
  }

  boost::asio::awaitable<void> flush() {
    last_ = Clock::now();
    if (broken_) {
      reshaped_ = false;
      taken();
      co_return;
    }
    Status written;
    if (!stream_) {
      auto opened = co_await repository::open_message_content_stream(run_.ctx.db, message_id_, whole());
      if (opened) stream_ = std::move(*opened);
      else written = fail(std::move(opened.error()));
    } else if (reshaped_ || pending_ > stream_->stored_bytes - stream_->json_bytes) {
      // A batch longer than the blanks left cannot go in place (its JSON is no shorter).
      written = co_await repository::write_streamed_content(run_.ctx.db, *stream_, whole());
    } else {
      Result<bool> in_place = false;
      {
        // What the batch holds is taken before the write starts: deltas read during the
        // write belong to the next batch.
        std::string batch = pending_text();
        taken();
        in_place = co_await repository::append_streamed_text(run_.ctx.db, *stream_, std::move(batch));
      }
      if (!in_place) written = fail(std::move(in_place.error()));
      else if (!*in_place) written = co_await repository::write_streamed_content(run_.ctx.db, *stream_, whole());
    }
    if (!written) {
      // The whole content is written at the end of the turn anyway.
      broken_ = true;
      log::warn(kEngineTarget, "Failed to store streamed reply message_id={} error={}", message_id_, written.error());
    }
  }

  RunState& run_;
  const std::string& message_id_;
  const std::vector<records::ContentPart>& content_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> caught_up_;
  std::optional<repository::MessageContentStream> stream_;
  // The bytes at the end of the last part that extended it since the last write.
  std::size_t pending_ = 0;
  StreamedText kind_ = StreamedText::Text;
  bool reshaped_ = false;
  std::size_t unsaved_ = 0;   // bytes of deltas since the last write
  std::size_t streamed_ = 0;  // and in all, against the reply's bound
  bool broken_ = false;
  bool writing_ = false;
  bool woken_ = false;    // a wake-up is waiting for the writer
  bool waiting_ = false;  // the reader waits for the writer to take what it read
  bool closed_ = false;
  Clock::time_point last_ = Clock::now();
};

bool extends_last(const std::vector<records::ContentPart>& parts, std::size_t before, bool text) {
  if (parts.size() != before || parts.empty()) return false;
  return text ? std::holds_alternative<records::TextPart>(parts.back())
              : std::holds_alternative<records::ThinkingPart>(parts.back());
}

}  // namespace

std::string unique_tool_call_id(RunState& run, const std::string& id) {
  std::size_t& uses = run.call_ids[id];
  if (++uses == 1 && !id.empty()) return id;
  // Some servers number their calls anew in every reply ("call_0"): the stored key is per
  // run, so a repeat is stored under an id of its own (the model still sees its own).
  std::string base = id.empty() ? std::string("call") : id;
  for (std::size_t n = uses;; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (run.call_ids.emplace(candidate, 1).second) return candidate;
  }
}

namespace {

// What of the reply has streamed so far: its bytes against the bound, and the offsets of
// the next text and thinking deltas.
struct Streamed {
  std::size_t bytes = 0;
  std::uint64_t text_units = 0;
  std::uint64_t thinking_units = 0;
};

// What the run is told of a reply whose stream ended before the service said it was whole.
std::string reply_cut_notice(const providers::event::Unfinished& e) {
  if (e.dropped_bytes == 0)
    return "The model's stream ended before the model said its reply was complete: the reply may be cut short.";
  return fmt::format(
      "The model's stream ended inside an event, whose {} bytes were dropped: the reply may be cut short.",
      e.dropped_bytes);
}

// Cuts `text` to what the bound leaves room for; true when it had to.
bool clip_to_bound(std::string& text, Streamed& streamed) {
  std::size_t room = providers::kMaxReplyBytes - streamed.bytes;
  bool over = text.size() > room;
  if (over) text.resize(utf8_prefix(text, room).size());
  streamed.bytes += text.size();
  return over;
}

// Reads the stream to its end, to an error or to the bound; what it built so far stays in
// `reply` when the run's cancellation stops it at one of its waits. The reply is changed
// under its lock, for the readers of the conversation; each delta is announced after.
boost::asio::awaitable<void> consume_stream(RunState& run, providers::ProviderEventStream& stream,
                                            const std::string& message_id, TurnEnd& end, LiveReply& reply,
                                            std::optional<records::RunUsage>& turn_usage, ContentWriter& writer) {
  auto& parts = reply.content;
  const CancellationToken& token = run.req.cancel;
  Streamed streamed;
  const DeltaEnvelopes deltas(run.session, run.req.run_id, message_id);
  bool heard = false;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) {
      end.kind = token.is_cancelled() ? TurnEnd::Kind::Cancelled : TurnEnd::Kind::Completed;
      // A body that held no event at all (a web page, an empty answer) is not a reply.
      if (end.kind == TurnEnd::Kind::Completed && !heard) {
        end.kind = TurnEnd::Kind::ProviderError;
        end.error = "No response received from provider";
      }
      break;
    }
    heard = true;
    auto& next = *item;
    if (!next) {
      end.kind = TurnEnd::Kind::StreamError;
      end.stream_error = std::move(next.error());
      break;
    }
    bool stop = false;
    bool over = false;
    std::visit(
        [&](auto& ev) {
          using E = std::decay_t<decltype(ev)>;
          namespace event = providers::event;
          if constexpr (std::is_same_v<E, event::TextDelta>) {
            over = clip_to_bound(ev.text, streamed);
            if (over && ev.text.empty()) return;
            std::uint64_t offset = streamed.text_units;
            streamed.text_units += utf16_length(ev.text);
            std::size_t before = parts.size();
            {
              std::lock_guard guard(reply.lock);
              append_text_delta(parts, ev.text, providers::kMaxReplyBytes - streamed.bytes);
            }
            if (extends_last(parts, before, true)) writer.extended(StreamedText::Text, ev.text);
            else writer.reshaped(ev.text.size());
            run.emit_delta(deltas, false, ev.text, offset);
          } else if constexpr (std::is_same_v<E, event::ThinkingDelta>) {
            over = clip_to_bound(ev.text, streamed);
            if (over && ev.text.empty()) return;
            std::uint64_t offset = streamed.thinking_units;
            streamed.thinking_units += utf16_length(ev.text);
            std::size_t before = parts.size();
            {
              std::lock_guard guard(reply.lock);
              append_thinking_delta(parts, ev.text, providers::kMaxReplyBytes - streamed.bytes);
            }
            if (extends_last(parts, before, false)) writer.extended(StreamedText::Thinking, ev.text);
            else writer.reshaped(ev.text.size());
            run.emit_delta(deltas, true, ev.text, offset);
          } else if constexpr (std::is_same_v<E, event::ThinkingSignature>) {
            // Not cut: a part of a signature is none. It counts as the text does.
            if (ev.signature.size() > providers::kMaxReplyBytes - streamed.bytes) {
              over = true;
              return;
            }
            streamed.bytes += ev.signature.size();
            std::lock_guard guard(reply.lock);
            if (append_signature_delta(parts, ev.signature)) writer.reshaped(0);
            else log::warn(kEngineTarget, "signature delta with no open thinking block; ignored");
          } else if constexpr (std::is_same_v<E, event::ToolCall>) {
            std::string id = unique_tool_call_id(run, ev.id);
            records::ToolUsePart use{id, ev.name, ev.arguments, std::nullopt};
            if (id != ev.id && !ev.id.empty()) use.model_call_id = ev.id;
            {
              std::lock_guard guard(reply.lock);
              parts.push_back(std::move(use));
            }
            end.tool_calls.push_back(
                {std::move(id), std::move(ev.name), std::move(ev.arguments), std::move(ev.refused)});
            writer.reshaped(0);
          } else if constexpr (std::is_same_v<E, event::Usage>) {
            turn_usage = merge_usage_report(turn_usage, ev.usage);
            run.usage = add_usage(run.summed, with_turn_total(*turn_usage));
          } else if constexpr (std::is_same_v<E, event::Unfinished>) {
            run.shared->notices.push(
                records::RunNotice{records::RunNoticeKind::ReplyCut, reply_cut_notice(ev), now_ms()});
          } else if constexpr (std::is_same_v<E, event::Error>) {
            end.kind = TurnEnd::Kind::ProviderError;
            end.error = std::move(ev.message);
            end.error_kind = ev.kind;
            stop = true;
          }
        },
        next.value());
    if (over) {
      // The model would go on for ever: its stream is dropped with the turn.
      log::warn(kEngineTarget, "A reply passed the bound and was stopped message_id={} bytes={}", message_id,
                streamed.bytes);
      end.kind = TurnEnd::Kind::ProviderError;
      end.error = reply_too_long_error();
      break;
    }
    if (stop) break;
    writer.poke(Clock::now());
    if (writer.behind()) co_await writer.keep_up();
  }
}

boost::asio::awaitable<void> read_stream(RunState& run, providers::ProviderEventStream& stream,
                                         const std::string& message_id, TurnEnd& end, LiveReply& reply,
                                         std::optional<records::RunUsage>& turn_usage, ContentWriter& writer) {
  co_await consume_stream(run, stream, message_id, end, reply, turn_usage, writer);
  writer.close();
}

// The reading and the storing side by side on one strand.
boost::asio::awaitable<void> read_and_store(RunState& run, providers::ProviderEventStream& stream,
                                            const std::string& message_id, TurnEnd& end, LiveReply& reply,
                                            std::optional<records::RunUsage>& turn_usage, ContentWriter& writer) {
  co_await rt::all_of(read_stream(run, stream, message_id, end, reply, turn_usage, writer), writer.store());
}

}  // namespace

std::string reply_too_long_error() {
  return fmt::format("The model's reply passed {} and was stopped there; what it wrote until then is kept.",
                     providers::kMaxReplyText);
}

boost::asio::awaitable<TurnEnd> stream_turn(RunState& run, providers::ProviderEventStream& stream,
                                            const std::string& message_id, LiveReply& reply) {
  TurnEnd end;
  std::optional<records::RunUsage> turn_usage;
  ContentWriter writer(run, message_id, reply.content, co_await boost::asio::this_coro::executor);
  // One race for the whole stream: the reading stops at whichever wait it is in, the
  // storing after the write under way.
  if (!co_await rt::race_void(read_and_store(run, stream, message_id, end, reply, turn_usage, writer), run.req.cancel))
    end.kind = TurnEnd::Kind::Cancelled;
  if (turn_usage) {
    run.summed = add_usage(run.summed, with_turn_total(*turn_usage));
    run.usage = run.summed;
  }
  co_return end;
}

}  // namespace vexa::assistant::detail
