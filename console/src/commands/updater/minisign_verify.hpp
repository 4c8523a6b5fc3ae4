#pragma once
// Signatures in the minisign format, checked with OpenSSL: Ed25519 over the file's BLAKE2b-512 digest ("ED",
// the format's default) or over the file itself ("Ed"), plus the global signature over the signature and its
// trusted comment. A public key is a two-line text whose second line holds "Ed", an 8-byte key id and the
// 32-byte key in base64; the console's configuration holds that whole text in base64.
#include "support/result.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornale {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " head
  std::array<unsigned char, 64> global_signature{};
};

// The configured key: base64 of the two-line public key text.
Result<MinisignKey> parse_minisign_pubkey_base64(std::string_view text);
// The public key text itself (its second line is what counts).
Result<MinisignKey> parse_minisign_pubkey_text(std::string_view text);
// The whole signature file's text.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the file against the signature and key: key ids, the file's signature and the global signature.
Result<void> minisign_verify_file(const std::filesystem::path& file, const MinisignSignature& sig, const MinisignKey& key);

}  // namespace vornale
