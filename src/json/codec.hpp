#pragma once
// The record engine: records, plain enumerations and tagged enumerations are declared once
// (a `describe<T>` table) and read from JSON text or values and written from that table.
//
//   struct SystemAppsConfig { std::optional<std::string> editor; ... };
//   template <> inline constexpr auto json::describe<SystemAppsConfig> =
//       json::record<SystemAppsConfig>("SystemAppsConfig",
//           json::opt("editor", &SystemAppsConfig::editor).skip_none(), ...);
//
// Reading follows one set of rules for every record: object or array form, absence rules
// per member, unknown members skipped (or refused by closed records), the first problem
// ends the read with its message. From text the message ends with " at line L column C".
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/node.hpp"
#include "json/writer.hpp"
#include "util/result.hpp"

namespace vexa::json {

// ------------------------------------------------------------------ errors and context

// The container a value stands in (where the text reader is when an error inside a
// tagged variant's body reaches it, see `Ctx::buffered`).
enum class Container : std::uint8_t { None, Object, Array };

// Where, from `offset`, the text reader stands when a problem reaches it.
enum class Locate : std::uint8_t {
  At,           // at the offset
  CloseObject,  // after the whitespace and a `}` that follow (problems inside a buffered body)
  CloseArray,   // after the whitespace and a `]`, or a `,` and more whitespace, that follow
  NextElement,  // on the first byte of the element after the `,` that follows
};

// Thrown inside readers, caught at the engine's edge and turned into the message text.
struct ReadError {
  std::string message;
  std::uint32_t offset = 0;  // text mode: bytes consumed when the problem was found
  Locate locate = Locate::At;
};

struct Ctx {
  Mode mode = Mode::Value;
  bool secret = false;             // inside a member whose values must not be echoed
  const char* int_name = nullptr;  // name of the integer type in messages (overrides the C++ type)
  // Inside the body of a tagged variant, which is read from its buffered members: surplus
  // array elements read "expected N elements in sequence", plain enumerations take the
  // value-form messages and accept an empty object in place of null.
  bool buffered = false;
  Container container = Container::None;  // what holds the value being read
  // The tree is the reader's own and is read once: strings may be moved out of it.
  bool take_strings = false;
};

// The kind text of a value in messages: "null", "boolean `true`", "integer `-1`", ...
std::string unexpected(const Node& n, const Ctx& c);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string name_list(std::span<const std::string_view> names);
[[noreturn]] void raise(std::string message, std::uint32_t offset);
[[noreturn]] void raise_invalid_type(const Node& n, const Ctx& c, std::string_view expected);
[[noreturn]] void raise_invalid_value(const Node& n, const Ctx& c, std::string_view expected);
[[noreturn]] void raise_unknown_variant(std::string_view value, std::span<const std::string_view> names,
                                        std::uint32_t offset);

// ------------------------------------------------------------------ declarations

template <class T>
inline constexpr std::nullptr_t describe = nullptr;

template <class T>
inline constexpr bool is_described = !std::is_same_v<std::remove_cv_t<decltype(describe<T>)>, std::nullptr_t>;

template <class T, class Enable = void>
struct Codec;  // primitives, containers and described types below; hand-written ones elsewhere

enum class Absent : std::uint8_t { Required, None, Default };
enum class Emit : std::uint8_t { Always, SkipNone, SkipEmpty, SkipFalse };

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::* member;
  Absent absent = Absent::Required;
  Emit emit = Emit::Always;
  bool array_absent_ok = false;        // may be missing at the end of the array form
  const char* int_name = nullptr;      // "usize" for members declared so
  bool secret = false;                 // values never echoed in messages
  void (*make_default)(M&) = nullptr;  // Absent::Default; null: value-initialised
  // Said only by the input schemas written from the table (json/schema.hpp); reading
  // neither needs nor checks them.
  std::string_view description;
  std::optional<std::uint64_t> minimum;  // an integer member's bounds
  std::optional<std::uint64_t> maximum;

  constexpr Field skip_none() const {
    auto f = *this;
    f.emit = Emit::SkipNone;
    return f;
  }
  constexpr Field skip_empty() const {
    auto f = *this;
    f.emit = Emit::SkipEmpty;
    return f;
  }
  constexpr Field skip_false() const {
    auto f = *this;
    f.emit = Emit::SkipFalse;
    return f;
  }
  constexpr Field usize() const {
    auto f = *this;
    f.int_name = "usize";
    return f;
  }
  constexpr Field secret_value() const {
    auto f = *this;
    f.secret = true;
    return f;
  }
  constexpr Field array_required() const {
    auto f = *this;
    f.array_absent_ok = false;
    return f;
  }
  constexpr Field described(std::string_view text) const {
    auto f = *this;
    f.description = text;
    return f;
  }
  constexpr Field at_least(std::uint64_t n) const {
    auto f = *this;
    f.minimum = n;
    return f;
  }
  constexpr Field at_most(std::uint64_t n) const {
    auto f = *this;
    f.maximum = n;
    return f;
  }
};

// A member that must be present.
template <class T, class M>
constexpr Field<T, M> req(std::string_view key, M T::* m) {
  return Field<T, M>{key, m, Absent::Required, Emit::Always, false};
}
// An optional member (std::optional): absent or null reads as none. Written as null when
// none unless `.skip_none()`. In the array form it may be missing unless `.array_required()`.
template <class T, class M>
constexpr Field<T, M> opt(std::string_view key, M T::* m) {
  return Field<T, M>{key, m, Absent::None, Emit::Always, true};
}
// A member with a default when absent (value-initialised, or filled by `make`).
template <class T, class M>
constexpr Field<T, M> def(std::string_view key, M T::* m, void (*make)(M&) = nullptr) {
  Field<T, M> f{key, m, Absent::Default, Emit::Always, true};
  f.make_default = make;
  return f;
}

// The members or alternatives of a table: a plain aggregate of one slot per entry (a
// std::tuple's constructors cost far more to compile, and every table is built in each
// unit that includes it). `apply` calls a function with all entries, in order.
template <std::size_t I, class E>
struct Slot {
  E value;
};
template <class Seq, class... E>
struct EntryList;
template <std::size_t... I, class... E>
struct EntryList<std::index_sequence<I...>, E...> : Slot<I, E>... {
  template <class Fn>
  constexpr decltype(auto) apply(Fn&& fn) const {
    return fn(static_cast<const Slot<I, E>&>(*this).value...);
  }
};
template <class... E>
using Entries = EntryList<std::index_sequence_for<E...>, E...>;
template <std::size_t I, class E>
constexpr const E& entry(const Slot<I, E>& s) {
  return s.value;
}

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  bool closed;
  Entries<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
  std::array<std::string_view, sizeof...(F)> keys;
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... f) {
  return RecordDesc<T, F...>{name, false, {{f}...}, {f.key...}};
}
// A record that refuses members it does not know.
template <class T, class... F>
constexpr RecordDesc<T, F...> closed_record(std::string_view name, F... f) {
  return RecordDesc<T, F...>{name, true, {{f}...}, {f.key...}};
}

// Plain enumeration: values 0..N-1 of E named by `names`.
template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::string_view, N> names;
};
template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, const std::string_view (&names)[N]) {
  EnumDesc<E, N> d{name, {}};
  for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
  return d;
}

enum class Tagging : std::uint8_t { Internal, Adjacent };

template <class A>
struct Alt {
  using Type = A;
  std::string_view tag;   // the variant's string
  std::string_view name;  // the variant's name in messages ("struct variant X::Name")
};
template <class A>
constexpr Alt<A> alt(std::string_view tag, std::string_view name) {
  return Alt<A>{tag, name};
}

// Tagged enumeration over V = std::variant<A...> (or a type derived from one).
template <class V, class... A>
struct TaggedDesc {
  std::string_view name;     // "ScheduleKind"
  std::string_view tag_key;  // "type", "kind", "source"
  Tagging tagging;
  Entries<Alt<A>...> alts;
  std::array<std::string_view, sizeof...(A)> tags;
};
template <class V, class... A>
constexpr TaggedDesc<V, A...> tagged(std::string_view name, std::string_view tag_key, Alt<A>... a) {
  return TaggedDesc<V, A...>{name, tag_key, Tagging::Internal, {{a}...}, {a.tag...}};
}
template <class V, class... A>
constexpr TaggedDesc<V, A...> adjacent(std::string_view name, Alt<A>... a) {
  return TaggedDesc<V, A...>{name, "type", Tagging::Adjacent, {{a}...}, {a.tag...}};
}

template <class D>
struct is_record_desc : std::false_type {};
template <class T, class... F>
struct is_record_desc<RecordDesc<T, F...>> : std::true_type {};
template <class D>
struct is_enum_desc : std::false_type {};
template <class E, std::size_t N>
struct is_enum_desc<EnumDesc<E, N>> : std::true_type {};
template <class D>
struct is_tagged_desc : std::false_type {};
template <class V, class... A>
struct is_tagged_desc<TaggedDesc<V, A...>> : std::true_type {};

template <class T>
using desc_t = std::remove_cv_t<decltype(describe<T>)>;

// ------------------------------------------------------------------ primitives

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static void read(const Node& n, Ctx& c, std::string& out);
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static void read(const Node& n, Ctx& c, bool& out);
  static void write(Writer& w, bool v) { w.boolean(v); }
};

void read_unsigned(const Node& n, Ctx& c, std::uint64_t max, const char* name, std::uint64_t& out);
void read_signed(const Node& n, Ctx& c, std::int64_t min, std::int64_t max, const char* name, std::int64_t& out);
void read_float(const Node& n, Ctx& c, double& out);

template <class I>
constexpr const char* int_type_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void read(const Node& n, Ctx& c, I& out) {
    const char* name = c.int_name ? c.int_name : int_type_name<I>();
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v;
      read_signed(n, c, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name, v);
      out = static_cast<I>(v);
    } else {
      std::uint64_t v;
      read_unsigned(n, c, std::numeric_limits<I>::max(), name, v);
      out = static_cast<I>(v);
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.integer(v);
    else w.uinteger(v);
  }
};

template <>
struct Codec<double> {
  static void read(const Node& n, Ctx& c, double& out) { read_float(n, c, out); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<nlohmann::json> {
  static void read(const Node& n, Ctx& c, nlohmann::json& out);
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

template <>
struct Codec<std::filesystem::path> {
  static constexpr std::string_view expecting = "a string";
  static void read(const Node& n, Ctx& c, std::filesystem::path& out);
  static void write(Writer& w, const std::filesystem::path& v);  // not UTF-8: a write error
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(const Node& n, Ctx& c, std::optional<T>& out) {
    if (n.kind == Kind::Null) {
      out.reset();
      return;
    }
    out.emplace();
    Codec<T>::read(n, c, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // From text, a root array is read element by element as it is parsed (see from_text).
  using element_type = T;
  static void read(const Node& n, Ctx& c, std::vector<T>& out) {
    if (n.kind != Kind::Array) raise_invalid_type(n, c, "a sequence");
    out.clear();
    out.resize(n.items.size());
    Ctx ec = c;
    ec.container = Container::Array;
    for (std::size_t i = 0; i < n.items.size(); ++i) Codec<T>::read(n.items[i], ec, out[i]);
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A pair is written as an array of two elements (no record reads one).
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

// ------------------------------------------------------------------ records

// A record's reader and writer are tables built once per record type from its
// `describe<T>`: each member has a few small functions of its own; the rules that read an
// object or an array form and word the messages are non-template code in codec.cpp.
struct FieldReader {
  std::string_view key;
  Absent absent;
  bool array_absent_ok;
  void (*read)(const Node& n, Ctx& c, void* record);
  void (*settle)(void* record);  // the member's value when absent (not for required members)
};
struct RecordReader {
  std::string_view name;
  bool closed;
  std::span<const std::string_view> keys;
  std::span<const FieldReader> fields;
};
// Writes one member's key and value, or nothing when its emit rule skips the value.
using FieldWriter = void (*)(Writer& w, const void* record);

// Reads the members of a record from an object, skipping the member named `skip_key`
// (the tag of a tagged enumeration).
void read_record_object(const RecordReader& d, const Node& n, Ctx& c, void* out, std::string_view skip_key = {});
// Reads a record from array elements starting at `first`; `display` names it in messages.
void read_record_array(const RecordReader& d, const Node& n, Ctx& c, void* out, std::string_view display,
                       std::size_t first = 0);
void read_record(const RecordReader& d, const Node& n, Ctx& c, void* out, std::string_view display);
void write_record_fields(std::span<const FieldWriter> fields, Writer& w, const void* record);

namespace detail {

template <class T, std::size_t I>
inline constexpr const auto& field_at = entry<I>(describe<T>.fields);

template <class M>
bool is_none(const M& v) {
  if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return false;
}
template <class M>
bool is_empty(const M& v) {
  if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class T, std::size_t I>
void read_field(const Node& n, Ctx& c, void* record) {
  constexpr const auto& f = field_at<T, I>;
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  Ctx inner = c;
  inner.secret = c.secret || f.secret;
  inner.int_name = f.int_name;
  Codec<M>::read(n, inner, static_cast<T*>(record)->*(f.member));
}

template <class T, std::size_t I>
void settle_field(void* record) {
  constexpr const auto& f = field_at<T, I>;
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  M& m = static_cast<T*>(record)->*(f.member);
  if constexpr (f.absent == Absent::Default) {
    if (f.make_default) f.make_default(m);
    else m = M{};
  } else if constexpr (f.absent == Absent::None) {
    m = M{};
  }
}

template <class T, std::size_t I>
void write_field(Writer& w, const void* record) {
  constexpr const auto& f = field_at<T, I>;
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  const M& m = static_cast<const T*>(record)->*(f.member);
  if constexpr (f.emit == Emit::SkipNone) {
    if (is_none(m)) return;
  } else if constexpr (f.emit == Emit::SkipEmpty) {
    if (is_empty(m)) return;
  } else if constexpr (f.emit == Emit::SkipFalse && std::is_same_v<M, bool>) {
    if (!m) return;
  }
  w.key(f.key);
  Codec<M>::write(w, m);
}

template <class T, std::size_t... I>
constexpr std::array<FieldReader, sizeof...(I)> make_field_readers(std::index_sequence<I...>) {
  return {FieldReader{field_at<T, I>.key, field_at<T, I>.absent, field_at<T, I>.array_absent_ok, &read_field<T, I>,
                      &settle_field<T, I>}...};
}
template <class T, std::size_t... I>
constexpr std::array<FieldWriter, sizeof...(I)> make_field_writers(std::index_sequence<I...>) {
  return {&write_field<T, I>...};
}

template <class T>
inline constexpr auto field_readers = make_field_readers<T>(std::make_index_sequence<desc_t<T>::size>{});
template <class T>
inline constexpr auto field_writers = make_field_writers<T>(std::make_index_sequence<desc_t<T>::size>{});

std::uint32_t key_offset(const Node& obj, std::size_t i);
std::string struct_name(std::string_view name);
std::string elements_text(std::size_t n);  // "1 element", "3 elements"
[[noreturn]] void raise_surplus(const Node& n, const Ctx& c, std::size_t first, std::size_t members);

}  // namespace detail

// The reading table of a described record.
template <class T>
inline constexpr RecordReader record_reader{describe<T>.name, describe<T>.closed, describe<T>.keys,
                                            detail::field_readers<T>};

// Reads a described record from its object or array form.
template <class T>
void read_record(const Node& n, Ctx& c, T& out) {
  read_record(record_reader<T>, n, c, &out, describe<T>.name);
}

template <class T>
struct Codec<T, std::enable_if_t<is_described<T> && is_record_desc<desc_t<T>>::value>> {
  static void read(const Node& n, Ctx& c, T& out) { read_record(n, c, out); }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_record_fields(detail::field_writers<T>, w, &v);
    w.end_object();
  }
};

// ------------------------------------------------------------------ plain enumerations

void read_enum_index(const Node& n, Ctx& c, std::span<const std::string_view> names, std::size_t& out);

template <class E>
struct Codec<E, std::enable_if_t<is_described<E> && is_enum_desc<desc_t<E>>::value>> {
  static void read(const Node& n, Ctx& c, E& out) {
    std::size_t idx = 0;
    read_enum_index(n, c, describe<E>.names, idx);
    out = static_cast<E>(idx);
  }
  static void write(Writer& w, E v) { w.string(describe<E>.names[static_cast<std::size_t>(v)]); }
};

template <class E>
std::string_view enum_name(E v) {
  return describe<E>.names[static_cast<std::size_t>(v)];
}
template <class E>
std::optional<E> enum_from_name(std::string_view s) {
  const auto& names = describe<E>.names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

// ------------------------------------------------------------------ tagged enumerations

// Finds the tag of an internally tagged object or array; returns the variant index.
std::size_t take_tag(const Node& n, Ctx& c, std::string_view enum_name, std::string_view tag_key,
                     std::span<const std::string_view> tags);

namespace detail {
std::string variant_display(std::string_view enum_name, std::string_view alt_name);
// An error from a buffered body surfaces where the text reader closes the container
// around the tagged value `n` (the outermost tagged value decides).
void defer(ReadError& e, const Node& n, const Ctx& c);

template <class A>
void read_alt_body(const Node& n, Ctx& c, A& out, std::string_view enum_name, std::string_view alt_name,
                   std::string_view tag_key) {
  constexpr const RecordReader& d = record_reader<A>;
  if (n.kind == Kind::Object) {
    // The object form names no record in its messages.
    read_record_object(d, n, c, &out, tag_key);
  } else {
    if constexpr (desc_t<A>::size == 0) {
      if (n.items.size() > 1) raise_surplus(n, c, 1, 0);
    } else {
      read_record_array(d, n, c, &out, variant_display(enum_name, alt_name), 1);
    }
  }
}
}  // namespace detail

template <class V>
struct Codec<V, std::enable_if_t<is_described<V> && is_tagged_desc<desc_t<V>>::value>> {
  static void read(const Node& n, Ctx& c, V& out) {
    constexpr auto& d = describe<V>;
    std::size_t idx = take_tag(n, c, d.name, d.tag_key, d.tags);
    std::size_t k = 0;
    d.alts.apply([&](const auto&... a) {
      auto one = [&](const auto& alt_desc) {
        if (k++ != idx) return;
        using A = typename std::remove_cvref_t<decltype(alt_desc)>::Type;
        A body{};
        if (d.tagging == Tagging::Adjacent) {
          const Node* p = n.kind == Kind::Object ? n.find("payload") : (n.items.size() > 1 ? &n.items[1] : nullptr);
          if (!p) raise("missing field `payload`", n.end);
          Codec<A>::read(*p, c, body);
        } else {
          Ctx bc = c;
          bc.buffered = true;
          if (c.mode != Mode::Text) {
            detail::read_alt_body(n, bc, body, d.name, alt_desc.name, d.tag_key);
          } else {
            try {
              detail::read_alt_body(n, bc, body, d.name, alt_desc.name, d.tag_key);
            } catch (ReadError& e) {
              detail::defer(e, n, c);
              throw;
            }
          }
        }
        out = V(std::move(body));
      };
      (void)one;
      (one(a), ...);
    });
  }
  static void write(Writer& w, const V& v) {
    constexpr auto& d = describe<V>;
    w.begin_object();
    std::visit(
        [&](const auto& body) {
          using A = std::remove_cvref_t<decltype(body)>;
          d.alts.apply([&](const auto&... a) {
            auto one = [&](const auto& alt_desc) {
              if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(alt_desc)>::Type, A>) {
                w.key(d.tag_key);
                w.string(alt_desc.tag);
                if (d.tagging == Tagging::Adjacent) {
                  w.key("payload");
                  Codec<A>::write(w, body);
                } else {
                  write_record_fields(detail::field_writers<A>, w, &body);
                }
              }
            };
            (one(a), ...);
          });
        },
        v);
    w.end_object();
  }
};

// The tag string of a tagged value.
template <class V>
std::string_view tag_of(const V& v) {
  return describe<V>.tags[v.index()];
}

// ------------------------------------------------------------------ entry points

namespace detail {
std::string finish_error(const ReadError& e, const Document& doc);
}

namespace detail {

// A root array read as its elements are parsed: each element's tree is read and dropped at
// once, so the whole tree is never built. Same results and messages as reading the tree:
// a syntax error anywhere wins, else the first element that does not read.
template <class T>
Result<T> list_from_text(std::string_view text) {
  using E = typename Codec<T>::element_type;
  struct Sink final : ElementSink {
    T out;
    Ctx c{Mode::Text};
    std::optional<ReadError> error;
    std::size_t text_size = 0;
    void element(Node& n) override {
      if (error) return;  // only the syntax of the rest is checked
      if constexpr (requires { out.reserve(std::size_t{}); }) {
        // The first element's length foretells the count, so the list is filled in place
        // instead of regrown and moved; the guess never reserves more than twice the
        // text's size in memory.
        if (out.empty()) {
          const std::size_t guess = text_size / std::max<std::size_t>(n.end, 2) + 1;
          out.reserve(std::min(guess, 2 * text_size / sizeof(E) + 1));
        }
      }
      out.emplace_back();
      try {
        Codec<E>::read(n, c, out.back());
      } catch (ReadError& e) {
        error = std::move(e);
      }
    }
  } sink;
  sink.c.take_strings = true;
  sink.c.container = Container::Array;
  sink.text_size = text.size();
  auto doc = parse_elements(text, sink);
  if (!doc) return fail(doc.error());
  try {
    // A root that is not an array was parsed whole and is refused by the list's reader.
    if (doc->root.kind != Kind::Array) {
      Ctx c{Mode::Text};
      T out{};
      Codec<T>::read(doc->root, c, out);
    }
    if (sink.error) throw std::move(*sink.error);
  } catch (const ReadError& e) {
    return fail(ErrorKind::InvalidInput, detail::finish_error(e, *doc));
  }
  if constexpr (requires { sink.out.shrink_to_fit(); }) {
    if (sink.out.capacity() > 2 * sink.out.size() + 16) sink.out.shrink_to_fit();  // a wrong guess
  }
  return std::move(sink.out);
}

}  // namespace detail

// Reads T from JSON text (positions in messages, input order, duplicates refused).
template <class T>
Result<T> from_text(std::string_view text) {
  if constexpr (requires { typename Codec<T>::element_type; }) {
    return detail::list_from_text<T>(text);
  } else {
    auto doc = parse(text, Mode::Text);
    if (!doc) return fail(doc.error());
    Ctx c{Mode::Text};
    c.take_strings = true;
    T out{};
    try {
      Codec<T>::read(doc->root, c, out);
    } catch (const ReadError& e) {
      return fail(ErrorKind::InvalidInput, detail::finish_error(e, *doc));
    }
    return out;
  }
}

// Reads T from a parsed value (members sorted, no positions in messages).
template <class T>
Result<T> from_node(const Node& n) {
  Ctx c{Mode::Value};
  T out{};
  try {
    Codec<T>::read(n, c, out);
  } catch (const ReadError& e) {
    return fail(ErrorKind::InvalidInput, e.message);
  }
  return out;
}

// An nlohmann value as a value-mode tree (depth limited like the text reader).
Result<Node> node_from_json(const nlohmann::json& v);
nlohmann::json node_to_json(const Node& n);

template <class T>
Result<T> from_json(const nlohmann::json& v) {
  auto n = node_from_json(v);
  if (!n) return fail(n.error());
  return from_node<T>(*n);
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
std::string to_compact(const T& v) {
  Writer w(false);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string to_pretty(const T& v) {
  Writer w(true);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
nlohmann::json to_json(const T& v) {
  return nlohmann::json::parse(to_compact(v));
}

}  // namespace vexa::json
