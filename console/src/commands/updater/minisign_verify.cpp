/*
 * Parses minisign public keys and signatures and checks a file against them. Both parsers split
 * the text into lines, decode base64 to an exact length and cut the bytes at fixed offsets.
 * Verification first compares key ids, then checks the signature over the file or its digest, then
 * the global signature over the first signature and the trusted comment. The parsed structures
 * carry what the verifier needs, so the texts can be dropped after parsing.
 */
#include "commands/updater/minisign_verify.hpp"

#include "support/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace vornale {

namespace {

constexpr std::string_view TRUSTED_HEAD = "trusted comment: ";

// The text's lines without their line ends ("\r\n" or "\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b":
  // a final line end adds no empty line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The exact length is what lets the callers copy from fixed offsets without further bounds checks.
Result<std::string> decode_exact(std::string_view b64, std::size_t size, std::string_view what) {
  auto bytes = base64_decode_strict(b64);
  if (!bytes) return fail(std::string(what) + " is not valid base64: " + bytes.error());
  if (bytes->size() != size) {
    return fail(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, expected " + std::to_string(size));
  }
  return std::move(*bytes);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Reads 64 bytes from sig, so the caller must supply that many. A failure to set up OpenSSL counts
// as a failed check.
bool ed25519_verify(const MinisignKey& key, const unsigned char* sig, std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 hashes internally. OpenSSL also offers it only
  // as a one-shot call, so the message must be in memory as a whole.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL can return negative values for errors, which would pass as
  // true.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The file's BLAKE2b-512 digest, or (not prehashed) its whole content.
Result<std::string> signed_message(const std::filesystem::path& file, bool prehashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  if (!prehashed) {
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + file.string());
    return all;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 is not available");
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and sets the fail state while still delivering bytes, so
  // gcount decides how much to hash. A file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  // Reaching the end also stops the loop; only bad() tells a read error apart from that.
  if (in.bad()) return fail("cannot read " + file.string());
  std::string digest(64, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  digest.resize(len);
  return digest;
}

}  // namespace

Result<MinisignKey> parse_minisign_pubkey_text(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 2 || lines[1].empty()) return fail("the public key text needs a comment line and a key line");
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The comment line above
  // is not examined.
  auto raw = decode_exact(lines[1], 42, "the public key");
  if (!raw) return raw.failure();
  if (raw->compare(0, 2, "Ed") != 0) return fail("the public key is not an Ed25519 key");
  MinisignKey k;
  std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, k.key.begin());
  return k;
}

// Base64 is undone twice: here for the whole text, then in the text parser for its key line.
Result<MinisignKey> parse_minisign_pubkey_base64(std::string_view text) {
  auto decoded = base64_decode_strict(text);
  if (!decoded) return fail("the public key is not valid base64: " + decoded.error());
  return parse_minisign_pubkey_text(*decoded);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4) return fail("the signature needs four lines");
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Lines after the
  // fourth are ignored.
  auto raw = decode_exact(lines[1], 74, "the signature");
  if (!raw) return raw.failure();
  MinisignSignature s;
  // Only the case of the second letter differs, and it decides whether the digest or the file
  // itself is the signed message.
  if (raw->compare(0, 2, "ED") == 0) s.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0) s.prehashed = false;
  else return fail("unsupported signature algorithm");
  std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, s.signature.begin());
  if (!lines[2].starts_with(TRUSTED_HEAD)) return fail("the signature has no trusted comment");
  // Stored without its head because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(TRUSTED_HEAD.size()));
  auto global = decode_exact(lines[3], 64, "the global signature");
  if (!global) return global.failure();
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

Result<void> minisign_verify_file(const std::filesystem::path& file, const MinisignSignature& sig, const MinisignKey& key) {
  // Comparing ids first gives a wrong key its own message and spares reading the file.
  if (sig.key_id != key.key_id) return fail("the signature was made with another key (key id mismatch)");
  auto message = signed_message(file, sig.prehashed);
  if (!message) return message.failure();
  if (!ed25519_verify(key, sig.signature.data(), *message)) return fail("signature verification failed");
  // The signed bytes are the 64 raw signature bytes followed directly by the comment: an 11-byte
  // comment makes 75 bytes. This ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), global)) {
    return fail("signature verification failed (trusted comment)");
  }
  return {};
}

}  // namespace vornale
