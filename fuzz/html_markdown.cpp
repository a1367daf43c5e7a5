// The fetched-page converter over arbitrary HTML: it must end and give valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "assistant/tools/web/web_fetch.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string html(reinterpret_cast<const char*>(data), size);
  std::string md = vexa::assistant::tools::html_to_markdown(html);
  if (vexa::is_valid_utf8(html) && !vexa::is_valid_utf8(md)) std::abort();
  return 0;
}
