#pragma once
// The download's progress messages: bytes so far, the announced length, and the percentage when it is known.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace vornale {

class DownloadProgress {
 public:
  // The message for one received piece.
  nlohmann::ordered_json add(std::size_t length, std::optional<std::uint64_t> total) {
    downloaded_ += length;
    nlohmann::ordered_json j;
    j["downloaded"] = downloaded_;
    j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
    if (total && *total != 0) {
      j["percent"] = static_cast<double>(downloaded_) / static_cast<double>(*total) * 100.0;
    } else {
      j["percent"] = nullptr;
    }
    return j;
  }

 private:
  std::uint64_t downloaded_ = 0;
};

}  // namespace vornale
