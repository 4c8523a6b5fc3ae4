#pragma once
// What the page asks of the console's file-upload endpoint, read from the request line and checked before a
// byte is staged: the instance to send to, the file's name and type, and who asks.
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::string_view UPLOAD_ENDPOINT_PATH = "/instance-upload";

struct UploadAsk {
  std::string host;               // an IPv4 address or a host name, nothing else
  std::uint16_t port = 0;
  std::string file_name;          // the multipart file name, as the page's File has it
  std::string content_type;       // the part's media type
  std::chrono::milliseconds timeout{0};
};

// Reads "/instance-upload?host=…&port=…&name=…&type=…&timeoutMs=…" (values percent-encoded; type and
// timeoutMs optional). Refuses anything that could reach past the instance's /upload.
Result<UploadAsk> read_upload_ask(std::string_view target);

// The instance URL the file goes to.
std::string upload_url(const UploadAsk& ask);

// Only the application's own pages may send (the packaged scheme or the development server).
bool upload_origin_allowed(std::string_view origin);

// Compares in time independent of where the texts differ.
bool upload_token_matches(std::string_view given, std::string_view expected);

}  // namespace vornale
