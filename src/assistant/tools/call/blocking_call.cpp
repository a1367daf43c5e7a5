/*
 * Runs a blocking function on the runtime's pool while the calling coroutine waits on a oneshot
 * channel for the result.
 */
#include "assistant/tools/call/blocking_call.hpp"

#include <exception>

#include "util/oneshot.hpp"

namespace vexa::assistant::tools {

rt::Task<Result<nlohmann::json>> run_blocking_tool(std::function<Result<nlohmann::json>()> body) {
  auto [sender, receiver] = rt::make_oneshot<Result<nlohmann::json>>(co_await rt::asio::this_coro::executor);
  auto* runtime = rt::Runtime::current();
  rt::asio::post(runtime->blocking_pool(), [body = std::move(body), reply = std::move(sender)]() mutable {
    Result<nlohmann::json> out = fail(ErrorKind::Other, "");
    // An exception leaving a posted pool handler would end the process, so it becomes a tool
    // error, for example "Tool failed: " followed by its what() text.
    try {
      out = body();
    } catch (const std::exception& e) {
      out = fail(ErrorKind::Other, std::string("Tool failed: ") + e.what());
    }
    (void)reply.send(std::move(out));
  });
  auto got = co_await receiver.receive();
  if (!got) co_return fail(ErrorKind::Other, "Tool failed without a result");
  co_return std::move(*got);
}

}  // namespace vexa::assistant::tools
