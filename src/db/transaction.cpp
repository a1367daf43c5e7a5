/*
 * Runs BEGIN, COMMIT and ROLLBACK on a borrowed connection, which must outlive the object; a
 * non-null conn_ means the transaction still has to be ended, by a call or by the destructor.
 */
#include "db/transaction.hpp"

namespace vexa::db {

Result<Transaction> Transaction::begin(Connection& conn, TransactionKind kind) {
  auto st = conn.exec(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!st) return fail(std::move(st.error()));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_) (void)rollback();
}

Status Transaction::commit() {
  if (!conn_) return fail(ErrorKind::Other, "transaction already ended");
  auto st = conn_->exec("COMMIT");
  if (!st) {
    // Some errors end the transaction themselves; then there is nothing left to roll back.
    if (!conn_->in_transaction()) conn_ = nullptr;
    return st;
  }
  conn_ = nullptr;
  return {};
}

Status Transaction::rollback() {
  if (!conn_) return fail(ErrorKind::Other, "transaction already ended");
  // Cleared before ROLLBACK runs, so even a failed one ends this object and a second call gets the
  // error above.
  Connection* c = std::exchange(conn_, nullptr);
  if (!c->in_transaction()) return {};
  return c->exec("ROLLBACK");
}

}  // namespace vexa::db
