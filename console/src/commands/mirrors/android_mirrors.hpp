#pragma once
// The vendor's Android image catalogue: reading its reply, keeping the images a picker may offer and ordering
// them newest first. Pure: the command fetches the reply and hands the body in.
#include "dispatch/ordered_reply.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

struct AndroidMirror {
  std::string id, spid, type, name, url;
  std::int64_t sort = 0;
  std::string state, ttype, os_ver, udesc, sys_ver;
  std::optional<std::vector<std::string>> ttype2;
  std::string sys_ver_des;
  bool is_test = false;
};

struct MirrorFilter {
  std::optional<std::string> device_type;  // trimmed, non-empty
  std::optional<std::string> os_ver;       // trimmed, non-empty
  bool include_test = true;
};

// The images of a reply body, or "mirror list returned: …" for a reply whose code is not 200, or the reason
// the body could not be decoded (the caller prefixes it).
struct MirrorDecodeError {
  bool undecodable = true;  // false: decoded, but the vendor's code says no
  std::string text;
};
std::optional<MirrorDecodeError> decode_mirror_list(std::string_view body, std::vector<AndroidMirror>& out);

bool is_test_image(std::string_view name);
std::uint64_t os_version_number(std::string_view os_ver);
std::vector<std::uint64_t> name_version_parts(std::string_view name);
// Whether a comes before b.
bool mirror_order(const AndroidMirror& a, const AndroidMirror& b);

// Keeps the images the filter admits, in list order, with is_test recomputed.
void filter_mirrors(std::vector<AndroidMirror>& mirrors, const MirrorFilter& filter);

// Filtered, stably sorted and written as the reply's array (keys in the vendor's order).
OrderedJson mirrors_json(std::vector<AndroidMirror> mirrors, const MirrorFilter& filter);

}  // namespace vornale
