#pragma once
// All-or-nothing groups of statements: BEGIN (deferred, the connection's default) at construction, ROLLBACK
// at destruction unless commit() succeeded.
#include "db/sqlite.hpp"

namespace vornale::sqlite {

class Transaction {
 public:
  static Result<Transaction> begin(Connection& db) {
    if (auto r = db.exec("BEGIN"); !r) return r.failure();
    return Transaction(db);
  }
  Transaction(Transaction&& o) noexcept : db_(o.db_), open_(o.open_) { o.open_ = false; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (open_) (void)db_->exec("ROLLBACK");
  }

  Result<void> commit() {
    auto r = db_->exec("COMMIT");
    if (r) open_ = false;
    return r;
  }

 private:
  explicit Transaction(Connection& db) : db_(&db), open_(true) {}
  Connection* db_;
  bool open_;
};

}  // namespace vornale::sqlite
