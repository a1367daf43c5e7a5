/*
 * Maps zero pages to bind as a placeholder value, then overwrites such a value in place through
 * SQLite's incremental blob I/O, which cannot change its length.
 */
#include "db/value_room.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <climits>

namespace vexa::db {

ZeroPages::ZeroPages(std::size_t size) : size_(size) {
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED) data_ = p;
}

ZeroPages::~ZeroPages() {
  if (data_) ::munmap(data_, size_);
}

std::string_view ZeroPages::bytes() const {
  return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
}

Result<bool> write_into_value(Connection& c, ValueAt at, std::size_t size, std::size_t offset,
                              std::span<const std::string_view> pieces) {
  std::size_t end = offset;
  for (auto piece : pieces) end += piece.size();
  // SQLite's blob calls take int, hence the cap before the casts below. With size 10, offset 4 and
  // pieces of 3 and 4 bytes, end is 11 and no blob is opened.
  if (end > size || size > INT_MAX) return false;
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(c.handle(), "main", at.table, at.column, at.rowid, 1, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    // The row went away or its value changed type.
    return false;
  }
  if (static_cast<std::size_t>(sqlite3_blob_bytes(blob)) != size) {
    sqlite3_blob_close(blob);
    return false;
  }
  int rc = SQLITE_OK;
  for (auto piece : pieces) {
    if (rc == SQLITE_OK && !piece.empty())
      rc = sqlite3_blob_write(blob, piece.data(), static_cast<int>(piece.size()), static_cast<int>(offset));
    offset += piece.size();
  }
  // The result of closing counts too: in autocommit mode this is where the writes are committed,
  // and that can fail.
  int closed = sqlite3_blob_close(blob);
  if (rc != SQLITE_OK || closed != SQLITE_OK) return fail(ErrorKind::Other, c.error_message());
  return true;
}

}  // namespace vexa::db
