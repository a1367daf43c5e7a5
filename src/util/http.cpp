/*
 * Runs HTTP requests on libcurl, with one background thread driving the transfers and coroutines
 * awaiting them. A request is validated and set up on the caller's thread, then posted to the
 * engine as a command. The curl callbacks store headers and body blocks in the shared Transfer and
 * signal its two channels, `ready` for the opener and `body` for the reader. Reading is held back
 * by pausing a transfer whose buffer is full and resuming it through another command. Commands are
 * the one way for other threads to act on curl's handles once a transfer has started.
 */
#include "util/http.hpp"
#include "util/runtime_hooks.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include "util/dynamic_library.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace vexa::http {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kLog = "vexa_lib::util::http";
constexpr std::string_view kCancelled = "request cancelled";
// A transfer ended by its caller or by the shutdown, as its callers decide on it.
Error cancelled_error() { return Error{ErrorKind::Cancelled, std::string(kCancelled)}; }
// Body bytes buffered ahead of a slow reader before the transfer is paused (the socket's
// own buffer holds what follows).
constexpr std::size_t kBytesAhead = 256 * 1024;
constexpr long kReadBuffer = 64 * 1024;
// Received bytes are kept in blocks of this size, reused as the reader hands them back: a
// fast stream fills the same few blocks instead of growing one string.
constexpr std::size_t kBlockBytes = 64 * 1024;
// Four blocks of 64 KiB make 256 KiB, the same amount that may be buffered ahead.
constexpr std::size_t kSpareBlocks = 4;

// libcurl, loaded with the first request: it and the libraries under it (TLS, Kerberos,
// LDAP, SSH, …) took a third of the time from start-up to the first answer.
struct CurlApi {
  // decltype does not evaluate its operand, so the signatures come from curl's header without the
  // program having to link against the library.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
};

// The loaded functions, or why they could not be loaded.
const std::expected<CurlApi, std::string>& curl_api() {
  // A local static is initialised once even when several threads arrive together. A failure is
  // kept as well: later requests get the same text and loading is not tried again.
  static const std::expected<CurlApi, std::string> api = []() -> std::expected<CurlApi, std::string> {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return std::unexpected(
          fmt::format("HTTP is unavailable: libcurl could not be loaded ({})", why ? why : "unknown error"));
    }
    CurlApi a;
    // The chain stops at the first function that cannot be bound, so a CurlApi handed out has
    // every pointer set.
    bool ok =
        bind_symbol(lib, a.global_init, "curl_global_init") && bind_symbol(lib, a.multi_init, "curl_multi_init") &&
        bind_symbol(lib, a.multi_wakeup, "curl_multi_wakeup") &&
        bind_symbol(lib, a.multi_remove_handle, "curl_multi_remove_handle") &&
        bind_symbol(lib, a.multi_cleanup, "curl_multi_cleanup") &&
        bind_symbol(lib, a.multi_perform, "curl_multi_perform") &&
        bind_symbol(lib, a.multi_info_read, "curl_multi_info_read") &&
        bind_symbol(lib, a.easy_strerror, "curl_easy_strerror") &&
        bind_symbol(lib, a.multi_timeout, "curl_multi_timeout") && bind_symbol(lib, a.multi_poll, "curl_multi_poll") &&
        bind_symbol(lib, a.multi_add_handle, "curl_multi_add_handle") &&
        bind_symbol(lib, a.easy_pause, "curl_easy_pause") && bind_symbol(lib, a.easy_getinfo, "curl_easy_getinfo") &&
        bind_symbol(lib, a.slist_append, "curl_slist_append") &&
        bind_symbol(lib, a.slist_free_all, "curl_slist_free_all") && bind_symbol(lib, a.easy_init, "curl_easy_init") &&
        bind_symbol(lib, a.easy_setopt, "curl_easy_setopt") && bind_symbol(lib, a.easy_cleanup, "curl_easy_cleanup");
    if (!ok) return std::unexpected(std::string("HTTP is unavailable: libcurl lacks a needed function"));
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("HTTP is unavailable: libcurl did not start"));
    // The library handle is not closed, so the pointers stay valid for as long as the process
    // runs.
    return a;
  }();
  return api;
}

// Only called once a request's set-up found the library loaded.
const CurlApi& curl() { return *curl_api(); }

// Tells the reader that body bytes or the end are waiting (capacity one: a signal already
// waiting covers any number of later ones).
using BodyChannel = asio::experimental::concurrent_channel<void(error_code)>;
using ReadyChannel = asio::experimental::concurrent_channel<void(error_code)>;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 can become.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// The sizes are compared first, since std::equal reads as many characters from `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the same text, valid only as long as that text is. Line ends are cut at the
// back only.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// One request from set-up to its last byte, shared by the Stream, the engine's queued commands and
// its table of running transfers; it is destroyed when the last of them lets go. Its fields fall
// into groups by the thread that may touch them, and a field must keep to the rule of its group.
struct Transfer {
  Transfer(asio::any_io_executor ex, Request r)
      : request(std::move(r)), context(&asio::query(ex, asio::execution::context)), body(ex, 1), ready(ex, 1) {}
  // The easy handle goes first because curl keeps pointers to both lists without copying them. A
  // null check also guards curl(): a handle or list exists only if the library was loaded.
  ~Transfer() {
    if (easy) curl().easy_cleanup(easy);
    if (header_list) curl().slist_free_all(header_list);
    if (pin_list) curl().slist_free_all(pin_list);
  }

  // Must stay unchanged while the transfer runs: curl reads the body straight from this string.
  Request request;
  // Where the awaiting side runs: its transfers end before it goes (`drop_transfers_of`).
  const asio::execution_context* context;
  // Also the key of this transfer in the engine's running table.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* pin_list = nullptr;
  // curl writes its detailed error text here, so the buffer has to live as long as the handle.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Touched by the curl thread only.
  Clock::time_point last_activity;
  // No real byte count is -1, so the first progress report counts as activity.
  curl_off_t last_progress = -1;
  bool headers_done = false;
  // The block fields collect the header block being received and start afresh at each status line;
  // only a final block is moved to the public fields below.
  int block_status = 0;
  std::string block_reason;
  Headers block_headers;

  // Written by the curl thread before `ready` is signalled, read-only afterwards.
  int status = 0;
  std::string reason;
  Headers headers;

  BodyChannel body;
  ReadyChannel ready;
  // Set by the cancelling side before the command is posted, so a reader sees the cancellation
  // without waiting for the curl thread.
  std::atomic<bool> cancelled{false};

  std::mutex mutex;  // guards the members below
  // Stays false when the transfer ends in an error before its headers; the opener then reports
  // `error` instead of returning a stream.
  bool have_response = false;
  bool paused = false;
  bool finished = false;
  // Bytes received and not yet read, in blocks. Whatever arrived while the reader was
  // busy is there when it asks, so a fast stream costs one wake-up per read, not per packet.
  std::deque<std::string> pending;
  // Sum of the sizes of the blocks in `pending`, to be changed together with it; pausing and
  // resuming are decided by it.
  std::size_t pending_bytes = 0;
  std::vector<std::string> spare;  // emptied blocks handed back by the reader
  std::optional<Error> error;

  CancellationToken token;
  // Identifies the cancel callback, which the Stream's destructor takes off the token.
  std::uint64_t cancel_subscription = 0;
};

namespace {

// Owns the multi handle and the thread that drives every transfer.
class Engine {
 public:
  // Created on first use. The constructor calls curl(), so the library must have been loaded by
  // then.
  static Engine& get() {
    static Engine engine;
    return engine;
  }
  // Lets callers ask whether an engine exists without creating one.
  static bool started() { return started_.load(); }

  void start(std::shared_ptr<Transfer> t) { post({Command::Start, std::move(t)}); }

  // Ends every transfer and refuses new ones; returns once the curl thread has done so.
  void drain() {
    std::unique_lock l(mutex_);
    // Nothing sets this back, so a Start applied from now on ends as cancelled.
    draining_ = true;
    commands_.push_back({Command::DropAll, nullptr});
    // Each waiter takes a number, and the curl thread counts finished drops in the order they were
    // queued. Two callers get 1 and 2, and the first may go on as soon as the count is 1.
    std::uint64_t want = ++drain_requests_;
    curl().multi_wakeup(multi_);
    // Gives up after five seconds, so a curl thread held up in a callback or lookup cannot block
    // the caller forever.
    drained_cv_.wait_for(l, std::chrono::seconds(5), [&] { return drains_done_ >= want; });
  }
  // Ends the transfers awaited on `context`; returns once the curl thread has done so.
  void drop_of(const asio::execution_context* context) {
    std::unique_lock l(mutex_);
    commands_.push_back({Command::DropContext, nullptr, context});
    // Shares the counter with `drain`, as both kinds of command pass through the same queue in
    // order.
    std::uint64_t want = ++drain_requests_;
    curl().multi_wakeup(multi_);
    drained_cv_.wait_for(l, std::chrono::seconds(5), [&] { return drains_done_ >= want; });
  }
  void cancel(std::shared_ptr<Transfer> t) { post({Command::Cancel, std::move(t)}); }
  void resume(std::shared_ptr<Transfer> t) { post({Command::Resume, std::move(t)}); }
  std::size_t active() const { return active_.load(); }

 private:
  // `transfer` is null for the two drop commands, and `context` is set for DropContext alone.
  struct Command {
    enum Kind { Start, Cancel, Resume, DropAll, DropContext } kind;
    std::shared_ptr<Transfer> transfer;
    const asio::execution_context* context = nullptr;
  };

  Engine() {
    // The multi handle has to exist before the thread starts, because `run` uses it at once.
    multi_ = curl().multi_init();
    thread_ = std::thread([this] { run(); });
    started_.store(true);
    // Ends the transfers of a stopping context, so none is left to signal a coroutine whose
    // executor is gone.
    rt::add_stop_hook([](const asio::execution_context& context) { drop_transfers_of(context); });
  }

  ~Engine() {
    {
      std::lock_guard l(mutex_);
      stop_ = true;
    }
    curl().multi_wakeup(multi_);
    // Once the thread has ended, `running_` may be touched from here. The handles are taken out of
    // the multi handle first, then released with their transfers, and the multi handle is cleaned
    // up last.
    thread_.join();
    for (auto& [easy, t] : running_) curl().multi_remove_handle(multi_, easy);
    running_.clear();
    curl().multi_cleanup(multi_);
  }

  void post(Command c) {
    {
      std::lock_guard l(mutex_);
      commands_.push_back(std::move(c));
    }
    // curl allows this call from another thread. A wake-up given while the curl thread is not
    // polling makes its next poll return at once, so the command does not sit until the timeout.
    curl().multi_wakeup(multi_);
  }

  // Each round applies the queued commands, lets curl work, collects finished transfers, ends idle
  // ones and then sleeps until something is due.
  void run() {
    std::vector<Command> batch;
    for (;;) {
      {
        std::lock_guard l(mutex_);
        if (stop_) return;
        // Taken out in one swap so the commands run without the lock; `apply` locks the same mutex
        // itself and would otherwise deadlock.
        batch.swap(commands_);
      }
      for (auto& c : batch) apply(c);
      batch.clear();

      int still_running = 0;
      // The header, body and progress callbacks run inside this call, on this thread.
      curl().multi_perform(multi_, &still_running);
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Handle and result are copied out now, because the message is no longer valid once the
        // handle is removed.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = running_.find(easy);
        if (it == running_.end()) continue;
        // A share of our own keeps the transfer alive after its entry in the table is erased.
        auto t = it->second;
        remove(it);
        // The text in `errbuf` is specific to this transfer, so it is preferred; the general text
        // for the code stands in when curl left it empty.
        if (code == CURLE_OK) finish(*t, std::nullopt);
        else
          finish(*t, Error{ErrorKind::Other,
                           t->errbuf[0] ? std::string(t->errbuf) : std::string(curl().easy_strerror(code))});
      }

      auto now = Clock::now();
      // The longest sleep. curl's own timer and the nearest idle deadline shorten it: with 200 ms
      // from curl and a deadline in 50 ms, the thread sleeps 50 ms.
      auto wait = std::chrono::milliseconds(1000);
      long curl_wait = -1;
      curl().multi_timeout(multi_, &curl_wait);
      // A negative value means curl has no timer set.
      if (curl_wait >= 0) wait = std::min(wait, std::chrono::milliseconds(curl_wait));
      for (auto it = running_.begin(); it != running_.end();) {
        auto& t = *it->second;
        bool paused;
        {
          std::lock_guard l(t.mutex);
          paused = t.paused;
        }
        // A paused transfer waits for its own reader, not for the server, so its idle time does
        // not run.
        if (paused) {
          t.last_activity = now;
          ++it;
          continue;
        }
        // Counted from the last header, body or progress activity, so a long transfer goes on as
        // long as bytes keep moving.
        auto deadline = t.last_activity + t.request.idle_timeout;
        if (deadline <= now) {
          // Needed because `remove` drops the table's share while `finish` still uses the
          // transfer.
          auto keep = it->second;
          it = remove(it);
          finish(*keep, Error{ErrorKind::Other,
                              "Idle timeout: no data received for " + describe_duration(keep->request.idle_timeout)});
          continue;
        }
        // Rounded up: with 0.4 ms left, rounding down would give a sleep of 0 and spin until the
        // deadline.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        ++it;
      }
      curl().multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 0)), nullptr);
    }
  }

  // Runs on the curl thread with the mutex not held.
  void apply(Command& c) {
    if (c.kind == Command::DropAll || c.kind == Command::DropContext) {
      for (auto it = running_.begin(); it != running_.end();) {
        // DropAll ignores the context; DropContext passes over transfers awaited elsewhere.
        if (c.kind == Command::DropContext && it->second->context != c.context) {
          ++it;
          continue;
        }
        auto keep = it->second;
        it = remove(it);
        finish(*keep, cancelled_error());
      }
      // Counted only after the transfers are finished and under the waiters' mutex, so a waiter
      // neither returns early nor misses the notification.
      std::lock_guard l(mutex_);
      ++drains_done_;
      drained_cv_.notify_all();
      return;
    }
    auto& t = *c.transfer;
    switch (c.kind) {
      // Already handled above; listed so the switch covers every kind.
      case Command::DropAll:
      case Command::DropContext: return;
      case Command::Start:
        // The flag may have been set while the command was queued; the transfer then ends without
        // opening a connection.
        if (t.cancelled.load() || draining()) {
          finish(t, cancelled_error());
          return;
        }
        // The idle time starts here, so waiting in the queue does not count towards it.
        t.last_activity = Clock::now();
        if (curl().multi_add_handle(multi_, t.easy) != CURLM_OK) {
          finish(t, Error{ErrorKind::Other, "could not start the request"});
          return;
        }
        // This share keeps the transfer alive for the callbacks, which hold only a raw pointer to
        // it.
        running_.emplace(t.easy, c.transfer);
        active_.store(running_.size());
        return;
      case Command::Cancel: {
        auto it = running_.find(t.easy);
        // The transfer may be missing here because it has already ended; `finish` then leaves the
        // first outcome as it is.
        if (it != running_.end()) remove(it);
        finish(t, cancelled_error());
        return;
      }
      case Command::Resume:
        // The transfer may have ended since the reader asked, and a handle outside the table must
        // not be resumed.
        if (running_.count(t.easy)) {
          t.last_activity = Clock::now();
          // curl may deliver the held-back bytes through `on_body` within this very call, which
          // locks the transfer's mutex. The reader asks for the resume by command because it holds
          // that mutex.
          curl().easy_pause(t.easy, CURLPAUSE_CONT);
        }
        return;
    }
  }

  using Running = std::unordered_map<CURL*, std::shared_ptr<Transfer>>;

  // Returns the next entry so that loops can go on after the erase. A caller that still needs the
  // transfer must hold its own share before calling.
  Running::iterator remove(Running::iterator it) {
    curl().multi_remove_handle(multi_, it->first);
    auto next = running_.erase(it);
    active_.store(running_.size());
    return next;
  }

  // Ends a transfer once: the opener learns of it through `ready`, the reader through `body`.
  static void finish(Transfer& t, std::optional<Error> error) {
    // A success without a completed header block still owes the opener a response, so the status
    // is asked from curl. It has to be in place before `ready` is signalled below.
    if (!t.headers_done && !error) {
      long code = 0;
      curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.status = static_cast<int>(code);
      t.reason = reason_phrase(t.status);
      t.headers = std::move(t.block_headers);
    }
    std::lock_guard l(t.mutex);
    // The first outcome wins: a Cancel arriving after a normal end changes nothing.
    if (t.finished) return;
    t.finished = true;
    t.error = std::move(error);
    // If the headers were already announced, the opener has had its signal and only the reader
    // needs to hear of the end.
    if (!t.headers_done) {
      t.headers_done = true;
      t.have_response = !t.error;
      t.ready.try_send(error_code{});
    }
    // A full channel refuses the signal, which does no harm: the one already waiting makes the
    // reader look again and find `finished`.
    t.body.try_send(error_code{});
  }

  // Takes the mutex, so it must not be called with the lock held.
  bool draining() {
    std::lock_guard l(mutex_);
    return draining_;
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable drained_cv_;
  bool draining_ = false;
  // Numbers given to waiters and numbers completed, both guarded by `mutex_`.
  std::uint64_t drain_requests_ = 0, drains_done_ = 0;
  bool stop_ = false;
  std::vector<Command> commands_;
  Running running_;  // curl thread only
  // A copy of the table's size that other threads can read, since the table itself belongs to the
  // curl thread.
  std::atomic<std::size_t> active_{0};
  static inline std::atomic<bool> started_{false};
};

// ---------------------------------------------------------------- curl callbacks (curl thread)

void headers_complete(Transfer& t) {
  // The public fields are filled before the signal; the opener reads them after it and without the
  // lock.
  t.status = t.block_status;
  // HTTP/2 and later send no reason phrase, so a bare 200 gets "OK" from the table.
  t.reason = t.block_reason.empty() ? reason_phrase(t.status) : t.block_reason;
  t.headers = std::move(t.block_headers);
  t.block_headers.clear();
  std::lock_guard l(t.mutex);
  t.headers_done = true;
  t.have_response = true;
  t.ready.try_send(error_code{});
}

// curl hands over one header line per call. Returning anything but the full length would make it
// abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.last_activity = Clock::now();
  if (t.headers_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new header block: an interim answer or a redirect may come before the final one.
    t.block_headers.clear();
    t.block_status = 0;
    t.block_reason.clear();
    // "HTTP/1.1 404 Not Found" gives 404 and "Not Found". For "HTTP/2 200" there is no second
    // space, so the code is the whole rest and the reason stays empty.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      auto code = rest.substr(0, sp2);
      int v = 0;
      for (char c : code) {
        // Stops at the first character that is not a digit; a code with no digits at all leaves
        // the status at 0.
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t.block_status = v;
      if (sp2 != std::string_view::npos) t.block_reason = std::string(trim_ows(rest.substr(sp2 + 1)));
    }
    return len;
  }
  if (line.empty()) {
    // The empty line closes a block. A 100 or 103 is followed by another block, so it is not
    // announced.
    bool interim = t.block_status >= 100 && t.block_status < 200;
    // Skipped only if curl will go on to the next address: a 302 with a Location when redirects
    // are followed. A 304, or a 302 without a Location, is the final answer.
    bool redirect = t.request.follow_redirects && t.block_status >= 300 && t.block_status < 400 &&
                    t.block_status != 304 && find_header(t.block_headers, "location");
    if (!interim && !redirect && t.block_status != 0) headers_complete(t);
    return len;
  }
  // A line beginning with a blank continues the previous header; its text is joined to that value
  // by one space.
  if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.empty()) {
    t.block_headers.back().second += ' ';
    t.block_headers.back().second += trim_ows(line);
    return len;
  }
  auto colon = line.find(':');
  // Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". A line without a colon is
  // dropped.
  if (colon != std::string_view::npos)
    t.block_headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                 std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.last_activity = Clock::now();
  // Body bytes came before any header block was completed: the opener is released with the status
  // seen so far, or 200 if there was none.
  if (!t.headers_done) {
    t.block_status = t.block_status ? t.block_status : 200;
    headers_complete(t);
  }
  if (len == 0) return 0;
  std::lock_guard l(t.mutex);
  // Tested before the new bytes are added, so the buffer can pass the limit by one delivery.
  // Returning the pause code means that none of these bytes were taken.
  if (t.pending_bytes >= kBytesAhead) {
    // The reader lags: curl keeps these bytes and offers them again on resume.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A delivery is not split between blocks: with 40 KiB in the last block, 30 more would make 70,
  // so a new block is begun and the first stays partly filled.
  if (t.pending.empty() || (t.pending.back().size() + len > kBlockBytes && !t.pending.back().empty())) {
    if (t.spare.empty()) {
      t.pending.emplace_back().reserve(std::max(kBlockBytes, len));
    } else {
      // A spare block was emptied but kept its memory, so filling it needs no new allocation.
      t.pending.push_back(std::move(t.spare.back()));
      t.spare.pop_back();
    }
  }
  t.pending.back().append(data, len);
  t.pending_bytes += len;
  // With a signal already waiting this does nothing, and the reader finds these bytes as well when
  // it looks.
  t.body.try_send(error_code{});
  return len;
}

// curl calls this regularly even when nothing moves, so only a changed total counts as activity.
// Uploaded bytes count too, which keeps a long upload from being taken for idle. Returning 0 lets
// the transfer go on.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (dlnow + ulnow != t.last_progress) {
    t.last_progress = dlnow + ulnow;
    t.last_activity = Clock::now();
  }
  return 0;
}

// ---------------------------------------------------------------- set-up (caller's thread)

Status configure(Transfer& t) {
  // Must come first: this loads the library, and curl() below dereferences the result without a
  // check.
  if (!curl_api()) return fail(ErrorKind::Other, curl_api().error());
  const Request& r = t.request;
  // The method goes into the request line as it is, so blanks and line breaks must be kept out.
  if (!is_token(r.method)) return fail(ErrorKind::Other, "invalid request method");
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return fail(ErrorKind::Other, "invalid header name");
    // The value is left out of the text: it may be a key.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail(ErrorKind::Other, fmt::format("invalid value for header `{}`", name));
    if (iequals(name, "content-type")) has_content_type = true;
    if (iequals(name, "expect")) has_expect = true;
    // curl sends a header with an empty value only when it is written as "name;"; "name:" would
    // instead remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl().slist_append(t.header_list, line.c_str());
  }

  CURL* e = curl().easy_init();
  if (!e) return fail(ErrorKind::Other, "could not create an HTTP request");
  // Stored at once, so that the Transfer's destructor frees the handle on each early return below.
  t.easy = e;
  curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // Keeps curl from using signals for its timeouts, which would not go together with several
  // threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl().easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK) return fail(ErrorKind::Other, "invalid URL");
  // Limits the schemes for the first address and, on the next line, for redirects, so a server
  // cannot send the request on to a local file.
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // With 2, the certificate must carry the name of the host that was asked for.
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Together with the next option this gives each transfer a new connection that is closed
  // afterwards; none is taken from or left for another request.
  curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // Keeps a proxy's answer to CONNECT away from `on_header`, which would take it for the server's
  // response.
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A cancelled lookup leaves its resolver thread to finish alone instead of stalling
  // every other transfer of the curl thread.
  curl().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  // Covers the whole transfer with its body. Without it only the connect and idle timeouts apply,
  // so a stream may run for any length of time.
  if (r.total_timeout) curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout->count()));
  if (r.follow_redirects) {
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }

  // A GET that has a body falls to the last branch, which sends the body and then sets the
  // method's name.
  if (r.method == "GET" && r.body.empty()) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // Tells curl that no body follows the headers, so it does not wait for the length a HEAD
    // answer may announce.
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // curl keeps the pointer and does not copy the bytes. The size is given on the next line
    // because a body may contain zero bytes.
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    // The option above turns the request into a POST; this replaces only the word sent, as for PUT
    // or PATCH.
    if (r.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // curl would otherwise claim a form body and wait for "100 Continue" on large ones.
    if (!has_content_type) t.header_list = curl().slist_append(t.header_list, "Content-Type:");
    // A name followed by a colon and nothing else makes curl leave out the header it would add
    // itself. A caller's own header is respected.
    if (!has_expect) t.header_list = curl().slist_append(t.header_list, "Expect:");
  }
  // Set after the last append, because the list's head is null until the first entry is added.
  if (t.header_list) curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  if (!r.pins.empty()) {
    for (const auto& pin : r.pins) {
      if (pin.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return fail(ErrorKind::Other, "invalid host pin");
      // "+": the entry ages out of the shared name cache like a looked-up one.
      t.pin_list = curl().slist_append(t.pin_list, ("+" + pin).c_str());
    }
    curl().easy_setopt(e, CURLOPT_RESOLVE, t.pin_list);
    curl().easy_setopt(e, CURLOPT_PROXY, "");
  }

  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  // The callbacks get a raw pointer, which stays valid because the engine holds a share of the
  // transfer while curl runs it.
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Bodies are taken from the socket 64 KiB at a time (curl's default is 16 KiB): a fast
  // stream costs a quarter of the reads and callbacks.
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress reports are off by default; without this `on_progress` would not be called.
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  return {};
}

void cancel_transfer(const std::shared_ptr<Transfer>& t) {
  // The flag goes first: a Start still in the queue and the reader both look at it, whether or not
  // the command has been applied.
  t->cancelled.store(true);
  Engine::get().cancel(t);
}

}  // namespace

// ---------------------------------------------------------------- Stream

Stream::Stream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

// Dropping a stream ends its transfer. The token is released first, then a transfer still under
// way is cancelled so that it does not go on downloading for nobody.
Stream::~Stream() {
  transfer_->token.unsubscribe(transfer_->cancel_subscription);
  bool finished;
  {
    std::lock_guard l(transfer_->mutex);
    finished = transfer_->finished;
  }
  if (!finished) cancel_transfer(transfer_);
}

// Read without the lock: `open_stream` returns the stream only after `ready`, and these fields no
// longer change from then on.
int Stream::status() const { return transfer_->status; }
const std::string& Stream::reason() const { return transfer_->reason; }
const Headers& Stream::headers() const { return transfer_->headers; }
std::optional<std::string> Stream::header(std::string_view name) const { return find_header(transfer_->headers, name); }

// Returns at once; the curl thread removes the transfer later, but `next_chunk` already reports
// the cancellation.
void Stream::cancel() { cancel_transfer(transfer_); }

Task<Result<std::optional<std::string>>> Stream::next_chunk() {
  auto& t = *transfer_;
  // The end or an error is reported once; later calls give the empty result that marks the end.
  if (over_) co_return std::nullopt;
  if (t.cancelled.load()) {
    over_ = true;
    co_return fail(cancelled_error());
  }
  // Loops because a signal only says that something may have changed: its bytes may have been
  // taken by an earlier read, and then the wait starts again.
  for (;;) {
    {
      std::lock_guard l(t.mutex);
      // Looked at before `finished`, so bytes that came before the end or an error still reach the
      // reader.
      if (!t.pending.empty()) {
        // Hands over the whole first block, however full it is. The next delivery then begins
        // another block if none is left.
        std::string data = std::move(t.pending.front());
        t.pending.pop_front();
        t.pending_bytes -= data.size();
        // Resumed once half the room is free, not for every block taken.
        if (t.paused && t.pending_bytes <= kBytesAhead / 2) {
          // With four full blocks waiting, the first read leaves 192 KiB and the second 128 KiB,
          // which is half of the room and resumes the transfer.
          t.paused = false;
          // Takes the engine's mutex while the transfer's is held, so no code may take the two in
          // the opposite order.
          Engine::get().resume(transfer_);
        }
        co_return std::optional<std::string>(std::move(data));
      }
      if (t.finished) {
        over_ = true;
        // A cancellation is reported as such even if the transfer ended with another error in the
        // meantime.
        if (t.cancelled.load()) co_return fail(cancelled_error());
        if (t.error) co_return fail(*t.error);
        co_return std::nullopt;
      }
    }
    // The lock is released before this point: a coroutine must not hold a mutex while suspended,
    // and the curl thread needs it to add bytes.
    auto [ec] = co_await t.body.async_receive(asio::as_tuple(asio::use_awaitable));
    // Only our own wait was interrupted: the transfer goes on.
    if (ec) co_return fail(cancelled_error());
  }
}

// Gives an emptied chunk back for reuse. Clearing keeps its memory, and only buffers with room for
// 64 to 256 KiB are kept.
void Stream::recycle(std::string buffer) {
  buffer.clear();
  auto& t = *transfer_;
  // A buffer grown far past a block (a long event put together by the reader) goes, so
  // a stream holds little once such an event has passed.
  if (buffer.capacity() < kBlockBytes || buffer.capacity() > 4 * kBlockBytes) return;
  std::lock_guard l(t.mutex);
  // Beyond four spares the buffer is simply freed.
  if (t.spare.size() < kSpareBlocks) t.spare.push_back(std::move(buffer));
}

// ---------------------------------------------------------------- requests

Task<Result<std::unique_ptr<Stream>>> open_stream(Request request, CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return fail(cancelled_error());
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Transfer>(ex, std::move(request));
  // Has to succeed before the engine is touched, because the engine's constructor needs the loaded
  // library.
  if (auto ok = configure(*t); !ok) co_return fail(ok.error());
  log::debug(kLog, "{} {}", t->request.method, redact_url(t->request.url));

  // From here on the handle belongs to the curl thread, and this side acts through commands.
  Engine::get().start(t);
  t->token = cancel;
  // The callback holds a weak pointer, so a long-lived token does not keep a finished transfer and
  // its buffers in memory.
  std::weak_ptr<Transfer> weak = t;
  t->cancel_subscription = cancel.on_cancel([weak] {
    if (auto t = weak.lock()) cancel_transfer(t);
  });
  // Made before the wait, so that each early return below destroys it, which unsubscribes from the
  // token and cancels a transfer still running.
  auto stream = std::make_unique<Stream>(t);

  // Resumes when the final headers are in or the transfer has ended without them; `have_response`
  // tells which.
  auto [ec] = co_await t->ready.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || t->cancelled.load()) co_return fail(cancelled_error());
  {
    std::lock_guard l(t->mutex);
    if (!t->have_response) co_return fail(t->error.value_or(Error{ErrorKind::Other, "no response"}));
  }
  co_return stream;
}

Task<Result<Response>> fetch(Request request, CancellationToken cancel) {
  // Copied now, because the request is moved away on the next line.
  auto max_body = request.max_body;
  auto opened = co_await open_stream(std::move(request), cancel);
  if (!opened) co_return fail(opened.error());
  auto& stream = **opened;
  Response r{stream.status(), stream.reason(), stream.headers(), {}};
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return fail(chunk.error());
    // An empty optional marks the regular end of the body; an error was returned above.
    if (!*chunk) break;
    // Checked before appending, so the collected body never passes the limit. With a limit of 100
    // and 90 bytes held, 10 more fit and 11 fail.
    if (r.body.size() + (*chunk)->size() > max_body) {
      stream.cancel();
      co_return fail(ErrorKind::TooLarge, fmt::format("response body exceeds {} bytes", max_body));
    }
    r.body += **chunk;
    // The bytes have been copied, so the block can go back to the curl thread for the next ones.
    stream.recycle(std::move(**chunk));
  }
  co_return r;
}

// ---------------------------------------------------------------- helpers

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  // Compares without regard to case and returns a copy of the first match; further headers of the
  // same name are not looked at.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Answers 0 without an engine instead of starting one, and the library with it, just to count.
std::size_t active_transfers() { return Engine::started() ? Engine::get().active() : 0; }

void shutdown() {
  // With no request made so far there is nothing to end, and no engine is created.
  if (Engine::started()) Engine::get().drain();
}

// Also called by the stop hook that the engine registers. The context serves as an identity to
// compare and is not used otherwise.
void drop_transfers_of(const asio::execution_context& context) {
  if (Engine::started()) Engine::get().drop_of(&context);
}

// Supplies the standard phrase when the response carried none of its own.
std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Strips what may hold secrets before a URL is logged: the query, the fragment and any user name
// and password. "u:p@host/a?k=1" becomes "host/a".
std::string redact_url(std::string_view url) {
  // Cut first, so a slash or an @ inside the query cannot confuse the search for the host.
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  auto scheme_end = url.find("://");
  // Without a scheme the host is taken to start at the beginning.
  std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto authority_end = url.find('/', authority);
  auto host_part = url.substr(
      authority, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority);
  // The last @ ends the credentials, since a password may contain one itself. The search covers
  // the host part only, so an @ in the path is kept.
  auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

}  // namespace vexa::http
