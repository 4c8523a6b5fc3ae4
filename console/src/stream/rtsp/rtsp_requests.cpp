/*
 * Builds the text of RTSP requests and the Digest value that signs them. The functions keep no
 * state: the caller supplies the CSeq, session and nonce, computes the authorization for one
 * method and URI, and passes it to the matching request builder. Each request ends with an empty
 * line and has no body.
 */
#include "stream/rtsp/rtsp_requests.hpp"

#include <openssl/evp.h>

#include <memory>

namespace vornale {

// Returns lower-case hex, 32 characters for MD5, or an empty string when OpenSSL reports a
// failure. The unique_ptr frees the context on each path.
std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
    return std::string();
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3F becomes "3f", and 0x05 keeps its leading zero as "05".
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0F]);
  }
  return out;
}

// Hashes user, realm and password, then method and URI, and joins both hex strings around the
// nonce for the final hash. The result therefore holds for one method and URI only.
std::string digest_response(const DigestAccount& account, std::string_view nonce, std::string_view method,
                            std::string_view uri) {
  const std::string ha1 = md5_hex(account.user + ":" + std::string(RTSP_REALM) + ":" + account.password);
  const std::string ha2 = md5_hex(std::string(method) + ":" + std::string(uri));
  return md5_hex(ha1 + ":" + std::string(nonce) + ":" + ha2);
}

// `method` and `uri` must equal those on the request line, or the server computes a different
// response.
std::string digest_authorization(const DigestAccount& account, std::string_view nonce, std::string_view method,
                                 std::string_view uri) {
  std::string v = "Digest username=\"" + account.user + "\", realm=\"" + std::string(RTSP_REALM) + "\", nonce=\"";
  v += nonce;
  v += "\", uri=\"";
  v += uri;
  v += "\", response=\"" + digest_response(account, nonce, method, uri) + "\"";
  return v;
}

std::string rtsp_base_url(std::string_view host, std::uint16_t port) {
  return "rtsp://" + std::string(host) + ":" + std::to_string(port) + std::string(RTSP_PATH);
}

std::string describe_request(std::string_view url, std::uint32_t cseq, std::string_view authorization) {
  std::string r = "DESCRIBE " + std::string(url) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                  "\r\nAccept: application/sdp\r\n";
  // The header is left out entirely when there is nothing to sign with yet.
  if (!authorization.empty()) r += "Authorization: " + std::string(authorization) + "\r\n";
  return r + "\r\n";
}

// Each track takes a pair of channels: `first_channel` 2 gives "interleaved=2-3". The Session line
// is omitted while no id is known, but Authorization is written in all cases.
std::string setup_request(std::string_view track_url, std::uint32_t cseq, unsigned first_channel,
                          std::string_view session, std::string_view authorization) {
  std::string r = "SETUP " + std::string(track_url) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                  "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(first_channel) + "-" +
                  std::to_string(first_channel + 1) + "\r\n";
  if (!session.empty()) r += "Session: " + std::string(session) + "\r\n";
  return r + "Authorization: " + std::string(authorization) + "\r\n\r\n";
}

std::string play_request(std::string_view uri, std::uint32_t cseq, std::string_view session,
                         std::string_view authorization) {
  // The open-ended range asks for play from the start without a stop time.
  return "PLAY " + std::string(uri) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " +
         std::string(session) + "\r\nRange: npt=0.000-\r\nAuthorization: " + std::string(authorization) + "\r\n\r\n";
}

std::string session_request(std::string_view method, std::string_view uri, std::uint32_t cseq,
                            std::string_view session, std::string_view authorization) {
  return std::string(method) + " " + std::string(uri) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nSession: " + std::string(session) + "\r\nAuthorization: " + std::string(authorization) + "\r\n\r\n";
}

}  // namespace vornale
