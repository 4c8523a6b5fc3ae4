#pragma once
// Files the LAN file server offers, by token. The file server defines ServedFile; dropping a handle
// withdraws the file.
#include "support/guarded.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace vornale {

struct ServedFile;

struct ServedFileRegistry {
  Guarded<std::unordered_map<std::string, std::shared_ptr<ServedFile>>> files;
};

}  // namespace vornale
