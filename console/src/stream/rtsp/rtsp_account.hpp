#pragma once
// The account of the boxes' RTSP servers. The user name comes from VORNALE_RTSP_USER, else the placeholder
// below; the password from VORNALE_RTSP_PASSWORD, else the credential store's entry for that user name, else
// the placeholder. Both placeholders stand in for the boxes' real defaults until those are known. The password
// is never logged.
#include <string>

namespace vornale {

inline constexpr const char* RTSP_DEFAULT_USER = "user";
inline constexpr const char* RTSP_DEFAULT_PASSWORD = "pass";
inline constexpr const char* RTSP_USER_ENV = "VORNALE_RTSP_USER";
inline constexpr const char* RTSP_PASSWORD_ENV = "VORNALE_RTSP_PASSWORD";
inline constexpr const char* RTSP_CREDENTIAL_SERVICE = "vornale-rtsp";

struct RtspAccount {
  std::string user;
  std::string password;
};

// Blocking (the credential store may take up to its deadline): call it on a blocking worker.
RtspAccount read_rtsp_account();

}  // namespace vornale
