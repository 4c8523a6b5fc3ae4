#pragma once
// Ids of cancelled backup transfers. Running transfers keep a shared handle to this object.
#include "support/guarded.hpp"

#include <set>
#include <string>

namespace vornale {

struct BackupTransfers {
  Guarded<std::set<std::string>> cancelled;
};

}  // namespace vornale
