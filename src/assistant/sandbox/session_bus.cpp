/*
 * Asks a D-Bus message bus, over its Unix socket and with the wire format written out by hand,
 * whether a name has an owner. The entry point at the end finds the connection kept for the
 * address and puts the question to it. That connection opens on first use: the address is parsed
 * into sockets, and the first that connects and accepts the login is kept for later questions.
 * Calls are built as byte strings, and answers are matched to them by serial number. An empty
 * result means that no answer could be had, which is different from false.
 */
#include "assistant/sandbox/session_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "util/path_confinement.hpp"

namespace vexa::assistant::sandbox {
namespace {

using Clock = std::chrono::steady_clock;
using path_confinement::UniqueFd;

// One limit for a whole question: connecting, logging in, asking and the one retry share it.
constexpr auto kAnswerLimit = std::chrono::seconds(5);
// Larger messages than these are no answer of the bus to our two calls.
constexpr std::uint32_t kMaxFields = 1 << 16;
constexpr std::uint32_t kMaxBody = 1 << 20;

// ------------------------------------------------------------------ the address

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the %XX escapes of an address value: "%2f" gives 2 * 16 + 15 = 47, a slash. An escape cut
// short or with a digit that is not hex voids the whole value.
std::optional<std::string> unescaped(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hex_digit(v[i + 1]), lo = hex_digit(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The Unix socket addresses of a bus address, in its order: (abstract, name).
std::vector<std::pair<bool, std::string>> unix_sockets(std::string_view address) {
  // "unix:path=/a%20b,guid=1;tcp:host=h;unix:abstract=c" gives (false, "/a b") and (true, "c").
  // Other transports and keys are passed over, and so are values that are empty or hold a NUL.
  std::vector<std::pair<bool, std::string>> out;
  while (!address.empty()) {
    auto end = address.find(';');
    std::string_view one = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (!one.starts_with("unix:")) continue;
    one.remove_prefix(5);
    while (!one.empty()) {
      auto comma = one.find(',');
      std::string_view pair = one.substr(0, comma);
      one = comma == std::string_view::npos ? std::string_view() : one.substr(comma + 1);
      const bool path = pair.starts_with("path="), abstract = pair.starts_with("abstract=");
      if (!path && !abstract) continue;
      if (auto v = unescaped(pair.substr(pair.find('=') + 1)); v && !v->empty() && v->find('\0') == std::string::npos)
        out.emplace_back(abstract, std::move(*v));
    }
  }
  return out;
}

// ------------------------------------------------------------------ the wire

bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // A hangup or a socket error also counts as ready; the caller's next send or recv then meets
    // it and fails.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point until) {
  while (!bytes.empty()) {
    // Never blocks in the call itself, so the deadline holds through wait_for; a peer that has
    // closed gives an error here instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, until)) continue;
    return false;
  }
  return true;
}

// True only once all n bytes are in. The peer closing early (recv gives 0) is a failure, and n = 0
// succeeds at once, as for an empty body.
bool read_exact(int fd, char* into, std::size_t n, Clock::time_point until) {
  while (n > 0) {
    ssize_t r = ::recv(fd, into, n, MSG_DONTWAIT);
    if (r > 0) {
      into += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, until)) continue;
    return false;
  }
  return true;
}

// Alignment counts from the start of the string, so header and body can be built apart only
// because the header is padded to 8 before they are joined.
void pad(std::string& m, std::size_t to) {
  while (m.size() % to != 0) m += '\0';
}
void put_u32(std::string& m, std::uint32_t v) {
  pad(m, 4);
  m.append(reinterpret_cast<const char*>(&v), 4);
}
void put_string(std::string& m, std::string_view s) {
  // The length leaves out the closing NUL: "a.b" takes 4 + 3 + 1 = 8 bytes.
  put_u32(m, static_cast<std::uint32_t>(s.size()));
  m.append(s);
  m += '\0';
}
// A header field: its code, the signature of its one value, the value.
void put_field(std::string& m, char code, char type, std::string_view value) {
  pad(m, 8);
  m += code;
  m += '\1';
  m += type;
  m += '\0';
  // A signature has a one-byte length and no alignment, unlike strings and object paths with their
  // four-byte length.
  if (type == 'g') {
    m += static_cast<char>(value.size());
    m.append(value);
    m += '\0';
  } else {
    put_string(m, value);
  }
}

// A call of the bus's own method `member`, with one string argument when given.
std::string bus_call(std::uint32_t serial, std::string_view member, std::optional<std::string_view> argument) {
  std::string body;
  if (argument) put_string(body, *argument);
  // Little-endian, a method call, no flags (so a reply is expected), protocol version 1.
  std::string m = {'l', '\1', '\0', '\1'};
  put_u32(m, static_cast<std::uint32_t>(body.size()));
  put_u32(m, serial);
  put_u32(m, 0);  // the fields' length, set below
  const std::size_t fields = m.size();
  put_field(m, '\1', 'o', "/org/freedesktop/DBus");
  put_field(m, '\2', 's', "org.freedesktop.DBus");
  put_field(m, '\3', 's', member);
  put_field(m, '\6', 's', "org.freedesktop.DBus");
  // The code is octal, so this is field 8, the body's signature; it is left out when there is no
  // body.
  if (argument) put_field(m, '\10', 'g', "s");
  // Taken before the last padding, which the protocol does not count in the fields' length.
  const auto length = static_cast<std::uint32_t>(m.size() - fields);
  std::memcpy(m.data() + fields - 4, &length, 4);
  pad(m, 8);
  return m + body;
}

std::uint32_t u32_at(const char* p, bool big) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? __builtin_bswap32(v) : v;
}

struct Message {
  std::uint8_t type = 0;
  // The serial of the call this message answers; empty for signals, which answer none.
  std::optional<std::uint32_t> reply_to;
  std::string body;
  bool big = false;
};

// The next message on the connection.
std::optional<Message> read_message(int fd, Clock::time_point until) {
  char fixed[16];
  if (!read_exact(fd, fixed, sizeof fixed, until)) return std::nullopt;
  if (fixed[0] != 'l' && fixed[0] != 'B') return std::nullopt;
  Message msg;
  msg.big = fixed[0] == 'B';
  msg.type = static_cast<std::uint8_t>(fixed[1]);
  const std::uint32_t body_length = u32_at(fixed + 4, msg.big), fields_length = u32_at(fixed + 12, msg.big);
  // Checked before anything is allocated, so the sizes the peer states cannot ask for more than
  // the limits.
  if (fields_length > kMaxFields || body_length > kMaxBody) return std::nullopt;
  // The padding up to the body is read along with the fields: a length of 13 reads 16 bytes.
  std::string fields((fields_length + 7) / 8 * 8, '\0');
  if (!read_exact(fd, fields.data(), fields.size(), until)) return std::nullopt;
  msg.body.resize(body_length);
  if (!read_exact(fd, msg.body.data(), body_length, until)) return std::nullopt;
  // Offsets in the header count from its start, 16 bytes before the fields.
  std::size_t at = 0;
  while (at < fields_length) {
    at = (at + 7) / 8 * 8;
    if (at + 4 > fields_length) return std::nullopt;
    const char code = fields[at];
    // Only values of a single one-letter type are parsed; any other signature gives up on the
    // message.
    if (fields[at + 1] != 1 || fields[at + 3] != 0) return std::nullopt;
    const char type = fields[at + 2];
    at += 4;
    if (type == 'g') {
      if (at >= fields_length) return std::nullopt;
      at += 1 + static_cast<std::uint8_t>(fields[at]) + 1;
    } else if (type == 'u' || type == 's' || type == 'o') {
      at = (at + 3) / 4 * 4;
      if (at + 4 > fields_length) return std::nullopt;
      const std::uint32_t v = u32_at(fields.data() + at, msg.big);
      at += 4;
      if (type == 'u') {
        // Field 5 is the reply serial. Other fields are stepped over just to reach it.
        if (code == 5) msg.reply_to = v;
      } else {
        // Bounded before it is added, so the step over the text and its NUL stays small; the check
        // at the loop's end catches one that overshoots.
        if (v > fields_length) return std::nullopt;
        at += v + 1;
      }
    } else {
      return std::nullopt;
    }
    if (at > fields_length) return std::nullopt;
  }
  return msg;
}

// ------------------------------------------------------------------ the connection

UniqueFd connect_socket(const std::pair<bool, std::string>& where) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& [abstract, name] = where;
  const std::size_t offset = abstract ? 1 : 0;
  // Leaves room for the NUL that ends a path or the one that begins an abstract name.
  if (name.size() + offset >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path + offset, name.data(), name.size());
  // An abstract name is every byte the length covers, so a trailing NUL must not be counted in; a
  // path's is.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  int r;
  do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length);
  while (r < 0 && errno == EINTR);
  return r == 0 ? std::move(fd) : UniqueFd();
}

// One bus's connection, opened by the first question and kept. The mutex is held for the whole
// exchange, so that one thread cannot read the answer to another's question.
class BusConnection {
 public:
  explicit BusConnection(std::string address) : address_(std::move(address)) {}

  std::optional<bool> has_owner(std::string_view name) {
    std::lock_guard lock(mutex_);
    const auto until = Clock::now() + kAnswerLimit;
    // A kept connection the bus has closed since (it restarted) is made anew, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool kept = static_cast<bool>(fd_);
      if (!fd_ && !connect(until)) return std::nullopt;
      if (auto answer = ask(name, until)) return answer;
      // Dropped after any failure, since the stream may stand in the middle of a message. Only a
      // kept connection earns a second try; a fresh one that fails ends the question.
      fd_ = {};
      if (!kept) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  bool connect(Clock::time_point until) {
    for (const auto& where : unix_sockets(address_)) {
      UniqueFd fd = connect_socket(where);
      if (!fd) continue;
      // The one way in a bus of this user's takes: the kernel tells it who we are.
      std::string hex;
      // The user id goes as the hex of its decimal digits: 1000 becomes "31303030".
      for (unsigned char c : std::to_string(::getuid())) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
      }
      if (!send_all(fd.get(), std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n", until)) continue;
      // Read byte by byte up to the newline, so that nothing after the line is taken from the
      // stream.
      std::string line;
      char c;
      while (line.size() < 512 && read_exact(fd.get(), &c, 1, until) && c != '\n') line += c;
      if (!line.starts_with("OK ")) continue;
      serial_ = 1;
      // Hello has to be the first call on a connection. Its answer is not awaited here: it carries
      // serial 1, and ask skips it while looking for its own, 2 or higher.
      if (!send_all(fd.get(), "BEGIN\r\n" + bus_call(serial_++, "Hello", std::nullopt), until)) continue;
      fd_ = std::move(fd);
      return true;
    }
    return false;
  }

  std::optional<bool> ask(std::string_view name, Clock::time_point until) {
    const std::uint32_t serial = serial_++;
    if (!send_all(fd_.get(), bus_call(serial, "NameHasOwner", name), until)) return std::nullopt;
    // Hello's answer and the bus's signals to us come in between.
    for (;;) {
      auto msg = read_message(fd_.get(), until);
      if (!msg) return std::nullopt;
      // A signal's empty reply_to never equals a serial, so it is skipped too.
      if (msg->reply_to != serial) continue;
      if (msg->type != 2 || msg->body.size() < 4) return false;  // an error: not known to run
      // A boolean travels as four bytes, 1 for true.
      return u32_at(msg->body.data(), msg->big) == 1;
    }
  }

  std::string address_;
  std::mutex mutex_;
  UniqueFd fd_;
  std::uint32_t serial_ = 1;
};

}  // namespace

std::optional<bool> bus_name_has_owner(const std::string& address, std::string_view name) {
  // This lock covers only the lookup, so a slow bus holds up questions to itself but not to
  // others. Connections stay in the map for the life of the process, one for each address text.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<BusConnection>> buses;
  std::shared_ptr<BusConnection> bus;
  {
    std::lock_guard lock(mutex);
    auto& at = buses[address];
    if (!at) at = std::make_shared<BusConnection>(address);
    bus = at;
  }
  return bus->has_owner(name);
}

}  // namespace vexa::assistant::sandbox
