#pragma once
// Local files staged for the page and not yet removed. Paths compare component by component.
#include "support/guarded.hpp"

#include <filesystem>
#include <set>

namespace vornale {

struct StagedUploads {
  Guarded<std::set<std::filesystem::path>> files;
};

}  // namespace vornale
