#pragma once
// Local files staged for the page and not yet removed. Paths compare component by component.
#include "db/path_text.hpp"
#include "support/guarded.hpp"

#include <filesystem>
#include <set>

namespace vornale {

struct StagedUploads {
  Guarded<std::set<std::filesystem::path, PathComponentsLess>> files;
};

}  // namespace vornale
