#include "assistant/providers/openai_chunk.hpp"

#include <cstdint>

#include <boost/json/basic_parser_impl.hpp>

#include "json/bounded.hpp"
#include "json/node.hpp"

namespace vexa::assistant::providers {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

// What a value stands for in the chunk. `MustBeNull`: "error", "usage" and "tool_calls",
// which only the full reading handles unless they are null.
enum class Role : std::uint8_t { Skip, Root, Choices, Choice, Delta, Content, Reasoning, Finish, MustBeNull };

// Members read, each allowed once: a repeated one is left to the full reading (the last
// one wins there).
enum Seen : std::uint16_t {
  kChoices = 1 << 0,
  kError = 1 << 1,
  kUsage = 1 << 2,
  kDelta = 1 << 3,
  kFinish = 1 << 4,
  kContent = 1 << 5,
  kReasoning = 1 << 6,
  kToolCalls = 1 << 7,
  kRefusal = 1 << 8,
};

struct Frame {
  Role role = Role::Skip;
  bool array = false;
  bool first_taken = false;  // arrays: the first element has begun
};

class Reader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  CommonOpenAiChunk chunk;
  bool needs_full = false;
  // The raw bytes of the last text string that came whole (a part of the input), and how
  // many text strings the chunk held.
  std::string_view raw_text;
  bool raw_reasoning = false;
  int texts = 0;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(false, ec); }
  bool on_array_begin(error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_end(std::size_t, error_code&) { return close(); }

  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    if (skip_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code& ec) {
    if (skip_ > 0) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    bool ok = take_key(key, ec);
    key_.clear();
    return ok;
  }

  bool on_string_part(bj::string_view s, std::size_t, error_code& ec) {
    if (!in_string_ && !begin_string(ec)) return false;
    if (target_) target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code& ec) {
    bool whole = !in_string_;
    if (!in_string_ && !begin_string(ec)) return false;
    in_string_ = false;
    if (target_) target_->append(s.data(), s.size());
    if (target_ == &chunk.content || target_ == &chunk.reasoning) {
      ++texts;
      raw_text = whole ? std::string_view(s.data(), s.size()) : std::string_view();
      raw_reasoning = target_ == &chunk.reasoning;
    }
    // A finish ends the reply (and one for tool calls flushes them): the full reading's work.
    if (target_ == &finish_) return bail(ec);
    target_ = nullptr;
    return true;
  }

  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_uint64(std::uint64_t, bj::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_double(double, bj::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_bool(bool, error_code& ec) { return scalar(false, ec); }
  bool on_null(error_code& ec) { return scalar(true, ec); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  // The role of the value that begins now.
  Role value_role() {
    if (skip_ > 0) return Role::Skip;
    if (depth_ == 0) return Role::Root;
    Frame& top = frames_[depth_ - 1];
    if (!top.array) return next_;
    if (top.role != Role::Choices || top.first_taken) return Role::Skip;
    top.first_taken = true;
    return Role::Choice;
  }

  bool open(bool array, error_code& ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Role role = value_role();
    if (role == Role::MustBeNull) return bail(ec);
    bool kept = array ? role == Role::Choices : (role == Role::Root || role == Role::Choice || role == Role::Delta);
    if (!kept) {
      skip_ = 1;
      return true;
    }
    frames_[depth_++] = Frame{role, array, false};
    return true;
  }

  bool close() {
    if (skip_ > 0) --skip_;
    else --depth_;
    return true;
  }

  bool take_key(std::string_view key, error_code& ec) {
    next_ = Role::Skip;
    switch (frames_[depth_ - 1].role) {
      case Role::Root:
        if (key == "choices") return mark(kChoices, Role::Choices, ec);
        if (key == "error") return mark(kError, Role::MustBeNull, ec);
        if (key == "usage") return mark(kUsage, Role::MustBeNull, ec);
        return true;
      case Role::Choice:
        if (key == "delta") return mark(kDelta, Role::Delta, ec);
        if (key == "finish_reason") return mark(kFinish, Role::Finish, ec);
        return true;
      case Role::Delta:
        if (key == "content") return mark(kContent, Role::Content, ec);
        if (key == "reasoning_content") return mark(kReasoning, Role::Reasoning, ec);
        if (key == "tool_calls") return mark(kToolCalls, Role::MustBeNull, ec);
        if (key == "refusal") return mark(kRefusal, Role::MustBeNull, ec);
        return true;
      default: return true;
    }
  }

  bool mark(Seen member, Role role, error_code& ec) {
    if (seen_ & member) return bail(ec);
    seen_ |= member;
    next_ = role;
    return true;
  }

  bool begin_string(error_code& ec) {
    in_string_ = true;
    switch (value_role()) {
      case Role::MustBeNull: return bail(ec);
      case Role::Content: target_ = &chunk.content; return true;
      case Role::Reasoning: target_ = &chunk.reasoning; return true;
      case Role::Finish: target_ = &finish_; return true;
      default: target_ = nullptr; return true;
    }
  }

  bool scalar(bool null, error_code& ec) {
    if (value_role() == Role::MustBeNull && !null) return bail(ec);
    return true;
  }

  bool bail(error_code& ec) {
    needs_full = true;
    ec = bj::error::exception;  // any error stops the parser
    return false;
  }

  // Containers down to the first choice's delta; what lies deeper is skipped whole.
  Frame frames_[4];
  int depth_ = 0;
  int skip_ = 0;  // depth inside a skipped container
  Role next_ = Role::Skip;
  std::string key_;  // the pieces of a key that came in parts
  bool in_string_ = false;
  std::string* target_ = nullptr;
  std::string finish_;
  std::uint16_t seen_ = 0;
};

constexpr std::size_t kMaxShapeBytes = 4096;

}  // namespace

std::optional<CommonOpenAiChunk> OpenAiChunkShape::read(std::string_view payload) const {
  if (!known_ || payload.size() < before_.size() + after_.size()) return std::nullopt;
  if (!payload.starts_with(before_) || !payload.ends_with(after_)) return std::nullopt;
  std::string_view raw = payload.substr(before_.size(), payload.size() - before_.size() - after_.size());
  CommonOpenAiChunk chunk;
  // Strictly read: a lone escaped surrogate is the full reading's case.
  if (!vexa::json::unescape_string(raw, reasoning_ ? chunk.reasoning : chunk.content)) return std::nullopt;
  return chunk;
}

void OpenAiChunkShape::learn(std::string_view payload, std::string_view text, bool reasoning) {
  std::size_t at = static_cast<std::size_t>(text.data() - payload.data());
  before_.assign(payload.substr(0, at));
  after_.assign(payload.substr(at + text.size()));
  reasoning_ = reasoning;
  known_ = true;
}

std::optional<CommonOpenAiChunk> read_common_openai_chunk(std::string_view payload, OpenAiChunkShape* shape) {
  if (shape)
    if (auto chunk = shape->read(payload)) return chunk;
  bj::parse_options options;
  options.max_depth = vexa::json::kMaxOutsideDepth;
  bj::basic_parser<Reader> parser(options);
  error_code ec;
  std::size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  if (ec || used != payload.size() || !parser.done()) return std::nullopt;
  auto& read = parser.handler();
  // Only a text that came whole from the input has its place in it (an escaped one is
  // read into the parser's own buffer); one of two texts would leave the other fixed in
  // the shape. A shape is kept only for chunks of a common size: learning copies them.
  std::string_view raw = read.raw_text;
  auto from = reinterpret_cast<std::uintptr_t>(payload.data()), at = reinterpret_cast<std::uintptr_t>(raw.data());
  if (shape && read.texts == 1 && at > from && at + raw.size() < from + payload.size() &&
      payload.size() - raw.size() <= kMaxShapeBytes && raw.data()[-1] == '"' && raw.data()[raw.size()] == '"')
    shape->learn(payload, raw, read.raw_reasoning);
  return std::move(read.chunk);
}

}  // namespace vexa::assistant::providers
