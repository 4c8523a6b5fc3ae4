#pragma once
// The requests the RTSP client writes and their MD5 Digest authorization (no qop, the boxes' fixed realm).
#include <cstdint>
#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::string_view RTSP_REALM = "LIVE555 Streaming Media";
inline constexpr std::string_view RTSP_PATH = "/desktop";
inline constexpr std::uint32_t CSEQ_PLAY = 90;
inline constexpr std::uint32_t CSEQ_TEARDOWN = 91;
inline constexpr std::uint32_t CSEQ_OPTIONS = 92;

struct DigestAccount {
  std::string user;
  std::string password;
};

std::string md5_hex(std::string_view bytes);
std::string digest_response(const DigestAccount& account, std::string_view nonce, std::string_view method,
                            std::string_view uri);
// The Authorization header value.
std::string digest_authorization(const DigestAccount& account, std::string_view nonce, std::string_view method,
                                 std::string_view uri);

std::string rtsp_base_url(std::string_view host, std::uint16_t port);

// DESCRIBE; `authorization` is empty on the first attempt.
std::string describe_request(std::string_view url, std::uint32_t cseq, std::string_view authorization);
// SETUP of a track on interleaved channels (first, first + 1); `session` empty for the first track.
std::string setup_request(std::string_view track_url, std::uint32_t cseq, unsigned first_channel,
                          std::string_view session, std::string_view authorization);
std::string play_request(std::string_view uri, std::uint32_t cseq, std::string_view session,
                         std::string_view authorization);
// TEARDOWN or OPTIONS on a session.
std::string session_request(std::string_view method, std::string_view uri, std::uint32_t cseq,
                            std::string_view session, std::string_view authorization);

}  // namespace vornale
