#include "assistant/providers/sse.hpp"

#include "assistant/providers/anthropic.hpp"
#include "assistant/providers/openai.hpp"
#include "assistant/providers/openai_chunk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/event_stream_cases.hpp"
#include "support/model_server.hpp"
#include "support/run_sync.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/sse.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {
namespace sse_test {
namespace {

using vexa::testing::run_sync;
using Chunks = std::vector<Result<std::string>>;

// The chunks and the read position are shared between the test and the stream, so a test can look
// at next to see how far the decoder has pulled.
struct FakeBody {
  Chunks chunks;
  std::size_t next = 0;
};

// The position moves before an error is returned, so the following pull goes on with the chunk
// after it. At the end the position stays put, and further pulls give nullopt again. The coroutine
// holds its own shared pointer, which keeps the body alive while it is suspended.
rt::Task<Result<std::optional<std::string>>> pull(std::shared_ptr<FakeBody> body) {
  if (body->next == body->chunks.size()) co_return std::nullopt;
  auto& c = body->chunks[body->next++];
  if (!c) co_return fail(c.error());
  co_return std::optional<std::string>(*c);
}

ByteStream fake_body(std::shared_ptr<FakeBody> body) {
  return [body] { return pull(body); };
}

// Hands every block back as a text delta, so the items show exactly how the bytes were cut.
std::vector<ProviderStreamEvent> echo_blocks(std::string_view block, bool&, std::vector<PartialToolCall>&) {
  // The started flag and the tool calls stay untouched, so with this parser an unfinished item can
  // come only from bytes left over at the end.
  return {event::TextDelta{std::string(block)}};
}

// An error item is recorded and the loop goes on; only an empty result from next ends it. That
// lets tests see what the decoder yields after a failure.
std::vector<std::string> drain(rt::Runtime& runtime, ProviderEventStream& stream) {
  return run_sync(runtime, [&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await stream.next()) {
      if (!*item) out.push_back("error:" + item->error().message);
      else if (auto* t = std::get_if<event::TextDelta>(&**item)) out.push_back("block:" + t->text);
      else if (auto* u = std::get_if<event::Unfinished>(&**item))
        out.push_back(fmt::format("unfinished:{}", u->dropped_bytes));
      else out.push_back("other");
    }
    co_return out;
  }());
}

std::vector<std::string> decode(rt::Runtime& runtime, Chunks chunks, BlockParser parser = echo_blocks) {
  auto body = std::make_shared<FakeBody>();
  body->chunks = std::move(chunks);
  auto stream = decode_sse_stream(fake_body(body), std::move(parser));
  return drain(runtime, *stream);
}

using Chunking = std::function<Chunks(const std::string&)>;

// The last piece may be shorter, since substr stops at the end of the string. The step n must be
// above zero or the loop would not advance, and an empty string gives no chunks at all.
Chunks split_every(const std::string& s, std::size_t n) {
  Chunks out;
  for (std::size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
  return out;
}

// Random cuts, empty chunks included.
Chunking random_cuts(unsigned seed) {
  return [seed](const std::string& s) {
    // The generator is made anew in each call, so one seed cuts a given string the same way every
    // time and a failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(0, 7);
    Chunks out;
    for (std::size_t i = 0; i < s.size();) {
      auto n = size(rng);
      // A drawn size of 0 pushes an empty chunk and leaves i where it is, so the decoder also
      // meets reads that bring nothing before the end of the body.
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  };
}

TEST(SseDecoder, SameBlocksHoweverTheBytesAreChunked) {
  struct Case {
    std::string name, bytes;
    std::vector<std::string> items;
  };
  // An unfinished count is the number of bytes after the last blank line: "data: last" is 10, and
  // "data: [DONE]" with its CR LF is 12 + 2 = 14. Indented "  data: z" does not count as data,
  // because the spaces belong to the field name. Indexes in the UTF-8 errors count from the start
  // of the block, so 0xFF after "data: " is at 6, and a bad block costs only itself.
  const std::vector<Case> cases = {
      {"two LF blocks", "data: one\n\ndata: two\n\n", {"block:data: one", "block:data: two"}},
      {"two CRLF blocks", "data: one\r\n\r\ndata: two\r\n\r\n", {"block:data: one", "block:data: two"}},
      {"multi-line LF block", "event: x\ndata: a\ndata: b\n\n", {"block:event: x\ndata: a\ndata: b"}},
      {"multi-line CRLF block", "event: x\r\ndata: a\r\n\r\n", {"block:event: x\r\ndata: a"}},
      {"CR line ends", "event: x\rdata: a\r\rdata: b\r\r", {"block:event: x\rdata: a", "block:data: b"}},
      {"a CR LF block, then an LF block", "data: one\r\n\r\ndata: two\n\n", {"block:data: one", "block:data: two"}},
      {"an LF line, then a CR LF blank line", "data: one\n\r\ndata: two\n\r\n", {"block:data: one", "block:data: two"}},
      {"CR, then a CR LF blank line", "data: one\r\r\ndata: two\r\r\n", {"block:data: one", "block:data: two"}},
      {"a leading byte-order mark",
       "\xEF\xBB\xBF"
       "data: one\n\n\xEF\xBB\xBF"
       "data: two\n\n",
       {"block:data: one",
        "block:\xEF\xBB\xBF"
        "data: two"}},
      // What no blank line ends is not an event: the stream ended inside it, which is told
      // when it held data.
      {"last line without blank line", "data: one\n\ndata: last", {"block:data: one", "unfinished:10"}},
      {"last lines without blank line", "data: a\n\n\n  data: z \u00a0\n", {"block:data: a", "block:"}},
      {"last event ended by one line end", "data: one\r\n\r\ndata: [DONE]\r\n", {"block:data: one", "unfinished:14"}},
      {"last event without data", "data: one\n\nevent: x\n: note", {"block:data: one"}},
      {"only white space after the last block", "data: one\n\n  \n\t \r\n", {"block:data: one"}},
      {"starts with two blank lines", "\n\ndata: x\n\n", {"block:", "block:", "block:data: x"}},
      {"multi-byte text", "data: h\u00e9llo \U0001D11E \u4e2d\n\n", {"block:data: h\u00e9llo \U0001D11E \u4e2d"}},
      {"0xFF inside a block",
       "data: a\n\ndata: \xff"
       "b\n\ndata: c\n\n",
       {"block:data: a", "error:Invalid UTF-8 in SSE frame: invalid utf-8 sequence of 1 bytes from index 6",
        "block:data: c"}},
      {"broken sequence inside a block",
       "data: \xe2\x82!\n\nok\n\n",
       {"error:Invalid UTF-8 in SSE frame: invalid utf-8 sequence of 2 bytes from index 6", "block:ok"}},
      {"surrogate and overlong forms",
       "\xed\xa0\x80\n\n\xc0\xaf\n\n",
       {"error:Invalid UTF-8 in SSE frame: invalid utf-8 sequence of 1 bytes from index 0",
        "error:Invalid UTF-8 in SSE frame: invalid utf-8 sequence of 1 bytes from index 0"}},
      {"invalid bytes after the last blank line", "data: a\n\ndata: \xc3", {"block:data: a", "unfinished:7"}},
      {"empty body", "", {}},
  };
  // One-byte chunks put a cut inside every CR LF pair, multi-byte character and byte-order mark. A
  // decoder that judged a chunk by itself would take a lone CR for a whole line end or report half
  // a character as invalid.
  const std::vector<std::pair<std::string, Chunking>> chunkings = {
      {"whole", [](const std::string& s) { return Chunks{s}; }},
      {"1 byte", [](const std::string& s) { return split_every(s, 1); }},
      {"3 bytes", [](const std::string& s) { return split_every(s, 3); }},
      {"random 1", random_cuts(1)},
      {"random 2", random_cuts(2)},
      {"random 3", random_cuts(3)},
  };
  rt::Runtime runtime(1, 1);
  for (const auto& c : cases)
    for (const auto& [how, chunk] : chunkings)
      EXPECT_EQ(decode(runtime, chunk(c.bytes)), c.items) << c.name << ", chunked " << how;
}

// The fields of each block that has data, as one item.
std::vector<ProviderStreamEvent> event_fields(std::string_view block, bool&, std::vector<PartialToolCall>&) {
  // Comparing the parsed type, data and id checks the split streams at the level a provider parser
  // works on. A dash stands for a missing id.
  sse::Event e(block);
  if (!e.has_data()) return {};
  return {event::TextDelta{fmt::format("{}|{}|{}", e.type(), e.data(), e.id().value_or("-"))}};
}

TEST(SseDecoder, AnySplitOfAStreamGivesTheSameItems) {
  constexpr unsigned kSeed = 4177;
  std::mt19937 rng(kSeed);
  rt::Runtime runtime(1, 1);
  for (int i = 0; i < 300; ++i) {
    const std::string stream = vexa::testing::random_event_stream(rng);
    // The undivided stream serves as the reference, so this test proves that splits agree with
    // each other, while the table above pins what the items must be. One generator feeds all
    // rounds, so reaching stream i again means replaying the draws before it from the same seed.
    const auto whole = decode(runtime, {stream}, event_fields);
    for (int j = 0; j < 10; ++j) {
      Chunks chunks;
      for (auto& piece : vexa::testing::random_pieces(rng, stream)) chunks.push_back(std::move(piece));
      ASSERT_EQ(decode(runtime, chunks, event_fields), whole)
          << "stream " << i << ", split " << j << " of seed " << kSeed;
    }
  }
}

TEST(SseDecoder, TransportErrorIsAnItemAndTheStreamGoesOn) {
  rt::Runtime runtime(1, 1);
  // The error arrives while "data: b" is still waiting for its blank line. Those bytes must
  // survive it, so that the next chunk's line ends complete the block.
  EXPECT_EQ(decode(runtime, {"data: a\n\ndata: b", fail(ErrorKind::Other, "connection reset"), "\n\ndata: c\n\n"}),
            (std::vector<std::string>{"block:data: a", "error:connection reset", "block:data: b", "block:data: c"}));
}

TEST(SseDecoder, ReadsNothingBeforeTheFirstItemIsAsked) {
  rt::Runtime runtime(1, 1);
  auto body = std::make_shared<FakeBody>();
  body->chunks = {"data: a\n\n"};
  auto stream = decode_sse_stream(fake_body(body), echo_blocks);
  // Making the stream must not touch the body; the first pull happens when next is awaited.
  EXPECT_EQ(body->next, 0u);
  EXPECT_EQ(drain(runtime, *stream), (std::vector<std::string>{"block:data: a"}));
}

TEST(SseDecoder, ParserStateLastsForTheWholeStream) {
  rt::Runtime runtime(1, 1);
  // Both references must lead to the same objects for every block of a stream. The call list grows
  // by one per block, giving 1, 2, 3, and a started flag that was reset would add another "other"
  // item between them.
  BlockParser parser = [](std::string_view block, bool& started, std::vector<PartialToolCall>& partial) {
    std::vector<ProviderStreamEvent> out;
    if (!started) {
      started = true;
      out.push_back(event::Started{});
    }
    partial.push_back({std::string(block), "", ""});
    out.push_back(event::TextDelta{std::to_string(partial.size())});
    return out;
  };
  // Begun and never said to be whole, the reply may be cut.
  EXPECT_EQ(decode(runtime, {"a\n\nb\n\nc\n\n"}, parser),
            (std::vector<std::string>{"other", "block:1", "block:2", "block:3", "unfinished:0"}));
}

TEST(SseDecoder, AnOversizedBlockEndsTheStreamWithAnError) {
  rt::Runtime runtime(1, 1);
  const std::string limit_error = "error:SSE event larger than 8 MiB; the stream was closed";
  std::string exact(kMaxSseBlock, 'a');
  std::string over(kMaxSseBlock + 1, 'a');
  // The first size spreads a block over many reads. The second is the limit plus 3, so the
  // oversized block and its blank line fit into one read, and the limit must hold even when the
  // delimiter is already there.
  for (std::size_t chunk : {std::size_t{65536}, over.size() + 2}) {
    SCOPED_TRACE(chunk);
    auto fits = decode(runtime, split_every(exact + "\n\nnext\n\n", chunk));
    // A block of exactly the limit is allowed, and its delimiter does not count towards it.
    ASSERT_EQ(fits.size(), 2u);
    EXPECT_EQ(fits[0].size(), std::string("block:").size() + kMaxSseBlock);
    EXPECT_EQ(fits[1], "block:next");

    // After the limit error the stream is over, so "next" does not appear, unlike the UTF-8 and
    // transport errors, which the stream outlives.
    EXPECT_EQ(decode(runtime, split_every(over + "\n\nnext\n\n", chunk)), (std::vector<std::string>{limit_error}));
    EXPECT_EQ(decode(runtime, split_every(over, chunk)), (std::vector<std::string>{limit_error}));
  }

  // A stream that never sends a delimiter is not read past the limit.
  auto body = std::make_shared<FakeBody>();
  // This offers 300 chunks of 64 KiB, or 18.75 MiB. The 8 MiB limit is reached after 128 of them,
  // so stopping below 140 shows that the decoder gave up near the limit and did not drain the
  // body.
  for (int i = 0; i < 300; ++i) body->chunks.push_back(std::string(65536, 'a'));
  auto stream = decode_sse_stream(fake_body(body), echo_blocks);
  EXPECT_EQ(drain(runtime, *stream), (std::vector<std::string>{limit_error}));
  EXPECT_LT(body->next, 140u);
}

TEST(SseDecoder, DecodesAStandInStreamSentOneByteAtATime) {
  auto server = vexa::testing::ModelServer::start();
  ASSERT_TRUE(server) << server.error();
  nlohmann::json anthropic = {"message_start", {{"text", {"Gr\u00fc\u00df", " \U0001F600"}}}, "ping", "message_stop"};
  for (const char* chunking : {"whole", "byte", "split_utf8"})
    ASSERT_TRUE(
        server->script({{{"route", "messages"}, {"anthropic", anthropic}, {"chunking", chunking}, {"crlf", true}}}));

  rt::Runtime runtime(2, 2);
  std::vector<std::vector<std::string>> results;
  // One request is made for each chunking scripted above, and the results are kept in that order
  // for the comparison with the whole one.
  for (int i = 0; i < 3; ++i) {
    http::Request r;
    r.method = "POST";
    r.url = server->url("/v1/messages");
    auto opened = run_sync(runtime, http::open_stream(r, {}));
    ASSERT_TRUE(opened) << opened.error();
    auto stream = decode_sse_stream(std::move(*opened), echo_blocks);
    results.push_back(drain(runtime, *stream));
  }
  // The size is asserted first because the lines below index into the list. The four scripted
  // entries become seven blocks: the second text piece is at 3 and the ping at 5. The CR LF inside
  // a block is kept, as the parser gets the raw lines.
  ASSERT_EQ(results[0].size(), 7u);
  EXPECT_EQ(results[0][0].rfind("block:event: message_start\r\ndata: {", 0), 0u);
  EXPECT_THAT(results[0][3], ::testing::HasSubstr("\"text\":\" \U0001F600\""));
  EXPECT_EQ(results[0][5], "block:event: ping\r\ndata: {\"type\":\"ping\"}");
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

// A text as UTF-16 code units, and the same in a JSON string: each unit that is half of a
// pair that stays together as its UTF-8 (as JavaScript's JSON.stringify writes it), or
// every unit past ASCII escaped with capital hex digits (as Python's json.dumps does).
using Units = std::u16string;

// ASCII is copied as it is, so the units must hold no quote, backslash or control character. A
// lone half is escaped in either mode, since it has no valid UTF-8 form.
std::string json_string_of(const Units& units, bool escape_all) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // The bound is tested before the next unit is read, so a first half at the very end counts as
    // lone.
    bool pair = u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    bool lone = !pair && u >= 0xD800 && u <= 0xDFFF;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (escape_all || lone) {
      out += escape_all ? fmt::format("\\u{:04X}", static_cast<unsigned>(u))
                        : fmt::format("\\u{:04x}", static_cast<unsigned>(u));
      // Advancing i here consumes the second half; otherwise the loop would come to it again and
      // write it as a lone one.
      if (pair) out += fmt::format("\\u{:04X}", static_cast<unsigned>(units[++i]));
    } else if (pair) {
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_codepoint(out, 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else {
      append_codepoint(out, u);
    }
  }
  return out;
}

// One provider's stream format, so the same character cases run against both parsers. The event
// function inserts its text unescaped, so callers pass it through json_string_of first.
struct Wire {
  const char* name;
  BlockParser parser;
  std::function<std::string(const std::string& text, bool thinking)> event;  // a delta's event block
  std::string end;
};

std::vector<Wire> wires() {
  return {
      {"openai",
       [shape = OpenAiChunkShape()](std::string_view b, bool& started, std::vector<PartialToolCall>& calls) mutable {
         // The shape lives in the closure, hence the mutable lambda, and so carries over from one
         // block to the next.
         return parse_openai_stream_chunk(b, started, calls, &shape);
       },
       [](const std::string& text, bool thinking) {
         return fmt::format(R"(data: {{"id":"c1","choices":[{{"index":0,"delta":{{"{}":"{}"}}}}]}})",
                            thinking ? "reasoning_content" : "content", text) +
                "\n\n";
       },
       "data: [DONE]\n\n"},
      {"anthropic", parse_anthropic_sse_event,
       [](const std::string& text, bool thinking) {
         // Text and thinking get different block indexes, 0 and 1, as separate content blocks of
         // one message. Doubled braces are fmt's escape for a literal brace.
         return fmt::format(
                    "event: content_block_delta\n"
                    R"(data: {{"type":"content_block_delta","index":{},"delta":{{"type":"{}","{}":"{}"}}}})",
                    thinking ? 1 : 0, thinking ? "thinking_delta" : "text_delta", thinking ? "thinking" : "text",
                    text) +
                "\n\n";
       },
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
  };
}

// The text and the thinking a stream of deltas gives, each delta valid UTF-8.
std::pair<std::string, std::string> streamed_texts(rt::Runtime& runtime, const Wire& wire, Chunks chunks) {
  auto body = std::make_shared<FakeBody>();
  body->chunks = std::move(chunks);
  auto stream = decode_sse_stream(fake_body(body), wire.parser);
  return run_sync(runtime, [&]() -> rt::Task<std::pair<std::string, std::string>> {
    std::pair<std::string, std::string> out;
    while (auto item = co_await stream->next()) {
      EXPECT_TRUE(*item);
      if (!*item) continue;
      // Other items, such as the start, the end or an unfinished notice, are passed over. A body
      // without its closing event can therefore be held to the same texts as a complete one.
      if (auto* t = std::get_if<event::TextDelta>(&**item)) {
        EXPECT_TRUE(is_valid_utf8(t->text));
        out.first += t->text;
      } else if (auto* t = std::get_if<event::ThinkingDelta>(&**item)) {
        EXPECT_TRUE(is_valid_utf8(t->text));
        out.second += t->text;
      }
    }
    co_return out;
  }());
}

// A service that cuts its replies by UTF-16 units may end a delta with the first half of a
// character and begin the next with the second: the halves are joined, as a JavaScript
// client's concatenation joins them, at every point of the cut and however the bytes come.
// A half that never meets its other is U+FFFD.
TEST(SseDecoder, ACharacterCutBetweenTwoDeltasIsJoined) {
  const Units text = u"a\U0001F600b";  // a, D83D, DE00, b
  const std::string want = "a\U0001F600b";
  struct Lone {
    const char* name;
    std::vector<std::pair<Units, bool>> deltas;  // units, thinking
    std::string text, thinking;
  };
  // Text and thinking each wait for their own second half: halves split across the two never join,
  // while a thinking half survives a text delta in between. With two first halves in a row, the
  // earlier one becomes U+FFFD and the later one pairs up.
  const std::vector<Lone> lone = {
      {"a first half at the stream's end", {{u"a\xD83D", false}}, "a\uFFFD", ""},
      {"a first half before other text", {{u"\xD83D", false}, {u"x", false}}, "\uFFFDx", ""},
      {"a second half without a first",
       {{u"\xDE00"
         u"b",
         false}},
       "\uFFFDb",
       ""},
      {"two first halves, then a second", {{u"\xD83D", false}, {u"\xD83D\xDE00", false}}, "\uFFFD\U0001F600", ""},
      {"halves in the text and the thinking", {{u"\xD83D", false}, {u"\xDE00", true}}, "\uFFFD", "\uFFFD"},
      {"halves of the thinking around text", {{u"\xD83D", true}, {u"t", false}, {u"\xDE00", true}}, "t", "\U0001F600"},
      {"a character sent as U+FFFD stays", {{u"\uFFFD", false}}, "\uFFFD", ""},
  };
  rt::Runtime runtime(1, 1);
  for (const auto& wire : wires()) {
    SCOPED_TRACE(wire.name);
    // Bytes sent singly must give the same texts as the whole body, so a half held back from one
    // delta has to outlast many reads.
    auto check = [&](const std::string& body, const std::string& text, const std::string& thinking,
                     const std::string& what) {
      EXPECT_EQ(streamed_texts(runtime, wire, {body}), std::pair(text, thinking)) << what << ", in one piece";
      EXPECT_EQ(streamed_texts(runtime, wire, split_every(body, 1)), std::pair(text, thinking))
          << what << ", a byte at a time";
    };
    for (bool escape_all : {false, true})
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        // Four units give five cuts. Cut 2 falls between D83D and DE00, the one that splits the
        // character, and cuts 0 and 4 make one of the deltas empty.
        std::string body = wire.event(json_string_of(text.substr(0, cut), escape_all), false) +
                           wire.event(json_string_of(text.substr(cut), escape_all), false) + wire.end;
        check(body, want, "", fmt::format("cut after {} units{}", cut, escape_all ? ", all escaped" : ""));
      }
    for (const auto& c : lone) {
      std::string body;
      for (const auto& [units, thinking] : c.deltas) body += wire.event(json_string_of(units, false), thinking);
      check(body + wire.end, c.text, c.thinking, c.name);
      // Without a closing event, a half still held must come out as U+FFFD when the bytes run out,
      // or it would be lost silently.
      check(body, c.text, c.thinking, std::string(c.name) + ", without the stream's end");
    }
  }
}

TEST(ParseToolArguments, BlankValidAndBrokenText) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = log::target("vexa_lib::assistant::providers");
  // The ring buffer joins the logger's sinks for this test only, and the matching pop_back below
  // relies on it still being the last one.
  logger->sinks().push_back(sink);

  auto value = [](std::string_view name, std::string_view text) {
    auto read = parse_tool_arguments(name, text);
    EXPECT_FALSE(read.refused) << text;
    return read.value;
  };
  // Blank text stands for a call without arguments and reads as an empty object. Arrays and bare
  // numbers are passed on as they are; no object is forced on them.
  EXPECT_EQ(value("read", ""), nlohmann::json::object());
  EXPECT_EQ(value("read", " \t\n "), nlohmann::json::object());
  EXPECT_EQ(value("read", R"( {"path":"a.txt"} )"), nlohmann::json({{"path", "a.txt"}}));
  EXPECT_EQ(value("read", "[1,2]"), nlohmann::json::array({1, 2}));
  EXPECT_EQ(value("read", "7"), nlohmann::json(7));
  // Out of range below is not refused: it reads as zero.
  EXPECT_EQ(value("read", R"({"limit":1e-400})"), nlohmann::json({{"limit", 0.0}}));
  // None of the readable inputs above may log anything, so the warning found further down belongs
  // to the broken text alone.
  EXPECT_TRUE(sink->last_formatted().empty());

  // Text cut off in the middle is kept under invalid_json with a warning, but the call is not
  // refused.
  EXPECT_EQ(value("write_file", R"({"path":"a.)"), nlohmann::json({{"invalid_json", R"({"path":"a.)"}}));
  // The sink comes off before the assertion below, which returns from the test when it fails and
  // would otherwise leave it attached to a shared logger.
  logger->sinks().pop_back();
  auto logged = sink->last_raw();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, spdlog::level::warn);
  // The payload is a view without a promised terminating zero, so the string is built from pointer
  // and length.
  std::string text(logged[0].payload.data(), logged[0].payload.size());
  EXPECT_THAT(text, ::testing::StartsWith("tool `write_file`: arguments are not valid JSON ("));
  EXPECT_THAT(text, ::testing::EndsWith("); preserving raw text"));
}

// A number past a double's range is valid JSON no double can hold: the call is refused
// with its text kept, and the model is told which number to send again.
TEST(ParseToolArguments, ANumberPastADoublesRangeRefusesTheCall) {
  const std::string refusal =
      "Tool `fs_read` was not run: its input holds the number {}, past the range of a double (about ±1.8e308). Send "
      "the call again with the number within that range.";
  // The refusal quotes the first number out of range as it was written, sign and capital E
  // included, even when a second follows. A plain integer of 400 digits overflows too and is
  // shortened to 40 digits and an ellipsis. The look-alike inside a string must be skipped.
  struct Case {
    std::string text, number;
  } cases[] = {
      {R"({"path":"a.txt","limit":1e400})", "1e400"},
      {R"({"limit":-2.5E+309,"more":[1e999]})", "-2.5E+309"},
      {R"({"limit":)" + std::string(400, '9') + "}", std::string(40, '9') + "…"},
      {R"({"note":"1e400 in a string is text","limit":1e309})", "1e309"},
  };
  for (const auto& c : cases) {
    auto read = parse_tool_arguments("fs_read", c.text);
    EXPECT_EQ(read.value, nlohmann::json({{"invalid_json", c.text}})) << c.text;
    ASSERT_TRUE(read.refused) << c.text;
    // The pattern is a run-time string used with several numbers, so fmt needs the runtime wrapper
    // to accept it.
    EXPECT_EQ(*read.refused, fmt::format(fmt::runtime(refusal), c.number)) << c.text;
  }
  // Within range, the largest double reads as itself.
  auto largest = parse_tool_arguments("fs_read", R"({"limit":1.7976931348623157e308})");
  // This fixes the upper edge: the largest finite double must pass unrefused and unchanged, so the
  // check may not round it up to infinity.
  EXPECT_FALSE(largest.refused);
  EXPECT_EQ(largest.value["limit"], 1.7976931348623157e308);
}

}  // namespace
}  // namespace sse_test
}  // namespace vexa::assistant::providers
