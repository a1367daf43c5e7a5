#pragma once
// The page bridge: a loopback HTTP + WebSocket server that serves the embedded UI,
// answers its commands on POST /ipc/<command> and pushes events and channel
// messages over one WebSocket per page. No Asio in this header: callers only need
// the awaitable's name to write a handler.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/embedded.hpp"
#include "util/result.hpp"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace vexa::rt {
using Executor = boost::asio::any_io_executor;
}  // namespace vexa::rt

namespace vexa::platform {

// ok: `json` is the result JSON text; !ok: `json` is the error as a JSON value text
// (normally a JSON string), answered with its kind beside it.
struct IpcOutcome {
  bool ok;
  std::string json;
  ErrorKind error_kind = ErrorKind::Other;
};

// Same type as rt::Task<IpcOutcome>.
using IpcTask = boost::asio::awaitable<IpcOutcome, boost::asio::any_io_executor>;
using IpcHandler = std::function<IpcTask(std::string command, std::string body)>;

// A file the native side serves itself (an MCP server's favicon).
struct ServedFile {
  std::string content_type;
  std::string bytes;
};
using ServedFileTask = boost::asio::awaitable<std::optional<ServedFile>, boost::asio::any_io_executor>;

struct BridgeOptions {
  std::filesystem::path port_file;       // remembers the port between starts (app home / "bridge-port")
  std::span<const EmbeddedFile> assets;  // the embedded UI (vexa_ui_assets())
  IpcHandler handler;                    // the command dispatcher
  // GET paths under `files_prefix` are asked of `files` first (no token is asked, as for
  // the assets); none falls through to the asset table.
  std::string files_prefix;
  std::function<ServedFileTask(std::string path)> files;
  std::size_t max_body_bytes = 64u << 20;  // /ipc request bodies (file imports carry base64)
  // POST /ipc/upload?workspaceId=<id>&name=<file name>: the raw body is streamed into a
  // fresh private folder under `upload_dir` as that file, which `upload` then takes in;
  // the folder is removed afterwards. Without `upload` the route is not served.
  std::filesystem::path upload_dir;
  std::function<IpcTask(std::string workspace_id, std::filesystem::path file)> upload;
  std::uint64_t max_upload_bytes = 1ull << 30;
  std::size_t max_socket_queue_bytes = 64u << 20;  // unsent frames per page before it is dropped
};

class Bridge {
 public:
  struct Impl;

  // Binds 127.0.0.1 (the remembered port when free, else a fresh one) and starts serving.
  static Result<std::shared_ptr<Bridge>> start(rt::Executor ex, BridgeOptions opts);

  explicit Bridge(std::shared_ptr<Impl> impl);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  std::string page_url() const;      // http://127.0.0.1:<port>/?token=<token>
  const std::string& token() const;  // never logged

  // Frames go out in call order per socket: events to every open page socket, channel
  // frames to the sockets of the page that made the channel (see channel_owner), or to
  // every socket for a channel without an owner.
  void emit(std::string_view event, std::string payload_json);
  // False when the channel's page has no socket any more: the message cannot arrive.
  bool send_channel(std::string_view channel, std::uint64_t index, std::string message_json);
  void end_channel(std::string_view channel);
  // Bytes queued and not yet written to the channel's page (the most of its sockets).
  std::size_t channel_backlog(std::string_view channel) const;
  // Whether the channel's page has an event socket open now (always, for a channel of a
  // page that did not name itself).
  bool channel_reachable(std::string_view channel) const;

  // Closes the listener and every connection; the port is free when this returns
  // (unless called from one of the bridge's own I/O threads). The page sockets are closed
  // after what was queued for them is written, waiting a moment for pages slow to read it.
  void stop();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexa::platform
