// Messages from an MCP server over arbitrary bytes: cut into lines as the stdio transport
// does (the first byte chooses that, or one HTTP body), parsed, and handed to a session
// that has two requests waiting and answers what the server asks of it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "mcp/session.hpp"
#include "util/runtime.hpp"

namespace {

using vexa::mcp::detail::json;
namespace rt = vexa::rt;

class FakeTransport final : public vexa::mcp::detail::Transport {
 public:
  void start(std::weak_ptr<vexa::mcp::detail::Session>) override {}
  rt::Task<vexa::Status> send(const json& message, const json*) override {
    sent.push_back(message.dump());
    co_return vexa::Status{};
  }
  void close() override {}
  std::vector<std::string> sent;
};

rt::Task<void> feed(std::shared_ptr<vexa::mcp::detail::Session> s, std::string_view bytes, bool lines) {
  auto one = [&](std::string_view text) -> rt::Task<void> {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) co_return s->on_invalid(text, "not JSON");
    co_await s->deliver(std::move(message));
  };
  if (!lines) {
    co_await one(bytes);
  } else {
    std::size_t start = 0;
    for (std::size_t nl; (nl = bytes.find('\n', start)) != bytes.npos; start = nl + 1) {
      std::string_view line = bytes.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t\r") == line.npos) continue;
      co_await one(line);
    }
  }
  s->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool lines = data[0] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::asio::io_context io;
  auto transport = std::make_shared<FakeTransport>();
  auto session = std::make_shared<vexa::mcp::detail::Session>(io.get_executor(), transport);
  session->start();
  for (int k = 0; k < 2; ++k)
    rt::spawn_detached(
        io.get_executor(),
        [](auto s) -> rt::Task<void> { (void)co_await s->request("tools/list", json::object()); }(session),
        "fuzz request");
  rt::spawn_detached(io.get_executor(), feed(session, bytes, lines), "fuzz feed");
  io.run();
  return 0;
}
