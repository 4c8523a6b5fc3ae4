#pragma once
// The byte path for files the page sends to an instance's /upload: a loopback-only HTTP endpoint the page
// POSTs the File to as its body. The console writes the body to a staging file as it arrives, sends it on as
// the same multipart request the relay would make (part "file", the File's name and type) with the bytes
// read from disk, answers the page with the instance's reply, and removes the staging file in every outcome.
// Only requests from the application's own origin carrying this run's token are served.
#include "support/result.hpp"

#include <filesystem>
#include <string>

namespace vornale {

inline constexpr const char* UPLOAD_TOKEN_HEADER = "X-Upload-Token";

struct UploadEndpoint {
  std::string base;   // "http://127.0.0.1:<port>"
  std::string token;  // this run's, 256 random bits in hex
};

// Starts the endpoint on first use (staging into `staging_dir`) and answers its address and token.
Result<UploadEndpoint> upload_endpoint(const std::filesystem::path& staging_dir);

}  // namespace vornale
