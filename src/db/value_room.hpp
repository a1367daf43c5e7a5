#pragma once
// Writing a large value into a row without holding it twice: room of its size is made first
// from zero pages (SQLite copies a bound value into the row it builds, so whatever is bound
// is held again while the statement runs), then its bytes are written into that room.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::db {

// `size` NUL bytes that take no memory: read-only pages the system backs with its one page
// of zeros. Bind them borrowed as the room; they must outlive the statement's run.
class ZeroPages {
 public:
  explicit ZeroPages(std::size_t size);
  ~ZeroPages();
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;

  // Empty when the pages could not be mapped.
  std::string_view bytes() const;
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A value of a row: its table, column and rowid.
struct ValueAt {
  const char* table;
  const char* column;
  std::int64_t rowid;
};

// Writes `pieces` one after the other from `offset` into the value, whose size stays as it
// is; false (and nothing written) when the row is gone, its value is not `size` bytes long
// (so not the one the caller made room in) or the pieces pass its end.
Result<bool> write_into_value(Connection& c, ValueAt at, std::size_t size, std::size_t offset,
                              std::span<const std::string_view> pieces);

}  // namespace vexa::db
