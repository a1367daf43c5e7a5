// The event-stream decoder: any cut of the same bytes into chunks gives the same events,
// whatever line ends they mix. Chunks taken in place (the HTTP stream's way) give the same
// blocks as chunks copied in, and the UTF-8 check agrees with the one of util/utf8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "util/sse.hpp"
#include "util/utf8.hpp"

static std::vector<std::string> decode(std::string_view bytes, std::size_t step, bool in_place = false) {
  vexa::sse::BlockBuffer buffer;
  std::vector<std::string> out;
  std::string chunk;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    if (in_place) {
      chunk.assign(bytes.substr(at, step));
      buffer.take(chunk);
      if (!chunk.empty()) std::abort();  // left empty for reuse
    } else {
      buffer.append(bytes.substr(at, step));
    }
    for (;;) {
      std::optional<std::string> copied;
      std::optional<std::string_view> block;
      if (in_place) {
        block = buffer.next_block_view();
      } else if ((copied = buffer.next_block())) {
        block = *copied;
      }
      if (!block) break;
      vexa::sse::Event e(*block);
      out.push_back(std::string(e.type()) + '\x1f' + std::string(e.data()) + '\x1f' + (e.has_data() ? "1" : "0") +
                    '\x1f' + std::string(e.id().value_or("-")) + '\x1f' +
                    (e.retry_ms() ? std::to_string(*e.retry_ms()) : "-"));
    }
  }
  out.push_back(buffer.take_all());
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, the rest is the stream.
  std::size_t step = 1 + data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = decode(bytes, bytes.size() + 1);
  if (decode(bytes, step) != whole) std::abort();
  if (decode(bytes, step, true) != whole) std::abort();
  if (vexa::sse::utf8_error(bytes).has_value() == vexa::is_valid_utf8(bytes)) std::abort();
  return 0;
}
