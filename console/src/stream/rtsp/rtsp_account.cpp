/*
 * Settles the user name first, since it is the key for the stored password, and treats an empty
 * environment variable as unset.
 */
#include "stream/rtsp/rtsp_account.hpp"

#include "secrets/credential_store.hpp"

#include <cstdio>
#include <cstdlib>

namespace vornale {

RtspAccount read_rtsp_account() {
  RtspAccount account;
  const char* user = std::getenv(RTSP_USER_ENV);
  account.user = user && *user ? user : RTSP_DEFAULT_USER;
  if (const char* password = std::getenv(RTSP_PASSWORD_ENV); password && *password) {
    account.password = password;
    return account;
  }
  account.password = RTSP_DEFAULT_PASSWORD;
  auto stored = credential_read(RTSP_CREDENTIAL_SERVICE, account.user);
  // A read error and a missing entry both keep the default password; only the error is logged.
  if (!stored) {
    std::fprintf(stderr, "[relay:rtsp] RTSP 密码读取失败，使用默认值: %s\n", stored.error().c_str());
  } else if (stored.value()) {
    account.password = std::move(*stored.value());
  }
  return account;
}

}  // namespace vornale
