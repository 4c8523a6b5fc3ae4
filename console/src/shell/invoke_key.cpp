/*
 * Makes the key that a page must send with its calls, and compares keys. make_invoke_key gathers
 * 16 random bytes and passes them to z85_encode, where each 4-byte group becomes 5 characters.
 */
#include "shell/invoke_key.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace vornale {

std::string z85_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  // A tail of fewer than four bytes is left out of the result.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) v = v * 256 + static_cast<unsigned char>(bytes[i + j]);
    char group[5];
    // The remainder yields the last digit first, so the group fills from the back: bytes 0 0 0 86
    // give "00011".
    for (int k = 4; k >= 0; --k) {
      group[k] = ALPHABET[v % 85];
      v /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::string make_invoke_key() {
  std::array<char, 16> raw{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues behind those it has.
  while (got < raw.size()) {
    const ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no entropy for the invoke key");
    }
    got += static_cast<std::size_t>(n);
  }
  return z85_encode(std::string_view(raw.data(), raw.size()));
}

bool invoke_key_equals(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

}  // namespace vornale
