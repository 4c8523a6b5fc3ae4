#pragma once
// Keeps the automation history bounded: runs older than 30 days, runs of a task beyond its 50 newest (with
// their per-machine rows and step logs), and AI messages older than 14 days are deleted.
#include "db/sqlite.hpp"

#include <cstdint>

namespace vornale {

struct PruneCounts {
  std::int64_t runs_deleted = 0;
  std::int64_t step_logs_deleted = 0;
  std::int64_t ai_messages_deleted = 0;
};

// One pass on the main database connection (the caller holds its lock). No enclosing transaction: a failing
// statement stops the pass and the deletions already made stay.
Result<PruneCounts> rpa_history_prune(sqlite::Connection& db);

}  // namespace vornale
