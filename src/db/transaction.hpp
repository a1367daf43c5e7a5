#pragma once
// A transaction on one connection; rolled back when dropped without commit.
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::db {

enum class TransactionKind {
  deferred,   // readers: takes locks as statements need them
  immediate,  // writers: takes the write lock at BEGIN, so it never fails to upgrade later
};

class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, TransactionKind kind = TransactionKind::immediate);

  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A failed commit leaves the transaction open; dropping it then rolls back.
  Status commit();
  Status rollback();
  bool active() const { return conn_ != nullptr; }
  Connection& connection() const { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace vexa::db
