#pragma once
// The live gesture runs by run id. The gesture engine defines GestureRun.
#include "support/guarded.hpp"

#include <map>
#include <memory>
#include <string>

namespace vornale {

struct GestureRun;

struct GestureRunRegistry {
  Guarded<std::map<std::string, std::shared_ptr<GestureRun>>> runs;
};

}  // namespace vornale
