#pragma once
// The per-process invoke key: 16 bytes from the system's entropy source written as 20 Z85 characters. Only
// the application's own top-level pages receive it, and a call without it is refused.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornale {

// Z85 (ZeroMQ RFC 32) of a whole number of 4-byte groups.
std::string z85_encode(std::string_view bytes);

std::string make_invoke_key();

// Compares without an early exit, so the time taken tells nothing about the key.
bool invoke_key_equals(std::string_view expected, std::string_view given);

}  // namespace vornale
