/*
 * Turns an image list reply into AndroidMirror values and those into the page's sorted JSON.
 * decode_mirror_list checks the shape and the status code and hands out the list only when both
 * are good. mirrors_json then filters, sorts with mirror_order and writes the fields. Sort numbers
 * and versions that can't be read count as 0, while a wrong type in most other fields fails the
 * whole decode.
 */
#include "commands/mirrors/android_mirrors.hpp"

#include "db/text_trim.hpp"
#include "support/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vornale {

namespace {

// A text field: a string, or null (and absent) as the empty text.
bool read_text(const Json& obj, const char* key, std::string& out, std::string& error) {
  auto it = obj.find(key);
  // `out` is left as it was, which is the empty text because each image starts from a fresh
  // AndroidMirror.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = invalid_type(*it, "a string") + " at `" + key + "`";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Reads the sign first and the digits as an unsigned magnitude, so that the lowest 64-bit value
// can be read too. `out` is written only on success.
bool parse_i64(std::string_view t, std::int64_t& out) {
  if (t.empty()) return false;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Refuses a lone sign and a second one, as in "+-5".
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > max) return false;
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus and
  // refused without.
  if (negative && magnitude > max + 1) return false;
  // Subtracting in unsigned arithmetic wraps without overflow: 5 becomes 2^64 - 5, which converts
  // to -5.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Whatever the vendor put there: an integer in range, or a decimal text; anything else counts 0.
std::int64_t read_sort(const Json& obj) {
  auto it = obj.find("sort");
  if (it == obj.end()) return 0;
  // Has to come before the is_number_integer test, which is true for unsigned values as well and
  // would convert an oversized one instead of giving 0.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  std::int64_t v = 0;
  if (it->is_string() && parse_i64(it->get<std::string>(), v)) return v;
  return 0;
}

// Stops at the first field of a wrong type and names it in `error`. The image may then be half
// filled, so the caller must drop it.
bool read_mirror(const Json& v, AndroidMirror& m, std::string& error) {
  if (!v.is_object()) {
    error = invalid_type(v, "an image object");
    return false;
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &m.id},         {"spid", &m.spid},   {"type", &m.type},   {"name", &m.name},
      {"url", &m.url},       {"state", &m.state}, {"ttype", &m.ttype}, {"os_ver", &m.os_ver},
      {"udesc", &m.udesc},   {"sys_ver", &m.sys_ver}, {"sys_ver_des", &m.sys_ver_des},
  };
  for (const auto& [key, field] : texts) {
    if (!read_text(v, key, *field, error)) return false;
  }
  m.sort = read_sort(v);
  // Null and absent both leave ttype2 unset, while an empty array sets an empty list; mirrors_json
  // writes the two differently.
  if (auto it = v.find("ttype2"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) {
      error = invalid_type(*it, "a sequence of strings") + " at `ttype2`";
      return false;
    }
    std::vector<std::string> codes;
    for (const Json& e : *it) {
      if (!e.is_string()) {
        error = invalid_type(e, "a string") + " at `ttype2`";
        return false;
      }
      codes.push_back(e.get<std::string>());
    }
    m.ttype2 = std::move(codes);
  }
  // Stricter than the text fields: a null here is an error, and only absence is accepted.
  if (auto it = v.find("is_test"); it != v.end()) {
    if (!it->is_boolean()) {
      error = invalid_type(*it, "a boolean") + " at `is_test`";
      return false;
    }
    m.is_test = it->get<bool>();
  }
  return true;
}

// Touches A to Z only, whatever the locale, so the bytes of multi-byte characters stay intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A rank for mirror_order, where the lower one comes first: "_v3", then "_v2", then the rest. Case
// matters here, unlike in letter_class.
int suffix_class(std::string_view ttype) {
  if (ends_with(ttype, "_v3")) return 0;
  if (ends_with(ttype, "_v2")) return 1;
  return 2;
}

// The rank by first letter, again with the lower one first: p, then c or q, then anything else,
// including an empty text.
int letter_class(std::string_view ttype) {
  if (ttype.empty()) return 2;
  const char c = ascii_lower(ttype.front());
  if (c == 'p') return 0;
  if (c == 'c' || c == 'q') return 1;
  return 2;
}

// An unsigned decimal number with an optional leading "+", nothing else; 0 when it is not one.
std::uint64_t parse_u64_or_zero(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first non-digit and reports overflow, so "12a" and a number beyond 64
  // bits both end as 0.
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

}  // namespace

// An empty result means success. The error's flag is true when the body has the wrong shape and
// false when a well-formed reply carries a code other than 200. The images are read before the
// code is looked at, so a shape error wins over a failure code.
std::optional<MirrorDecodeError> decode_mirror_list(std::string_view body, std::vector<AndroidMirror>& out) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return MirrorDecodeError{true, parsed.error()};
  const Json& envelope = *parsed;
  if (!envelope.is_object()) return MirrorDecodeError{true, invalid_type(envelope, "a reply object")};
  std::vector<AndroidMirror> mirrors;
  if (auto it = envelope.find("data"); it != envelope.end() && !it->is_null()) {
    if (!it->is_array()) return MirrorDecodeError{true, invalid_type(*it, "a sequence of images") + " at `data`"};
    for (const Json& e : *it) {
      AndroidMirror m;
      std::string error;
      if (!read_mirror(e, m, error)) return MirrorDecodeError{true, error};
      mirrors.push_back(std::move(m));
    }
  }
  // A missing code becomes null and so counts as failure; the number 200 and the text "200" both
  // pass.
  const Json code = envelope.contains("code") ? envelope["code"] : Json();
  const bool success = (code.is_number_unsigned() && code.get<std::uint64_t>() == 200) ||
                       (code.is_string() && code.get<std::string>() == "200");
  if (!success) {
    const Json msg = envelope.contains("msg") ? envelope["msg"] : Json();
    // A msg that isn't text is shown as its JSON, so a missing one reads "null".
    return MirrorDecodeError{false, msg.is_string() ? msg.get<std::string>() : msg.dump()};
  }
  // Assigned last, so the caller's list is untouched by any failure above.
  out = std::move(mirrors);
  return std::nullopt;
}

// Matches anywhere in the name and in any case, so "img.TEST2" counts.
bool is_test_image(std::string_view name) { return ascii_lower(name).find(".test") != std::string::npos; }

// "and14" and "And14" both give 14. Whatever is left after the prefix must be a plain number, so
// "android14" gives 0.
std::uint64_t os_version_number(std::string_view os_ver) {
  std::string_view t = trim_unicode_space(os_ver);
  while (t.starts_with("and")) t.remove_prefix(3);
  while (t.starts_with("And")) t.remove_prefix(3);
  return parse_u64_or_zero(t);
}

// Reads the version after the last "-" or "_": "img-v1.2.10" gives {1, 2, 10}. With neither
// character the whole name is tried.
std::vector<std::uint64_t> name_version_parts(std::string_view name) {
  const auto cut = name.find_last_of("-_");
  std::string_view rest = cut == std::string_view::npos ? name : name.substr(cut + 1);
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  // Runs at least once, so the list is never empty: a name without a version gives {0}, and "1."
  // gives {1, 0}.
  for (;;) {
    const auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    // Only a piece's leading digits count: "3rc1" gives 3 and "x" gives 0.
    parts.push_back(parse_u64_or_zero(piece.substr(0, digits)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

// Puts the newest first. Each key decides only when it differs, and two equal images give false
// both ways, as the sort requires.
bool mirror_order(const AndroidMirror& a, const AndroidMirror& b) {
  const std::uint64_t va = os_version_number(a.os_ver), vb = os_version_number(b.os_ver);
  if (va != vb) return va > vb;
  const auto pa = name_version_parts(a.name), pb = name_version_parts(b.name);
  // Parts compare as numbers, so 1.10 comes before 1.9, and 1.2.1 before 1.2.
  if (pa != pb) return pa > pb;  // lexicographic: a longer list with the other as its prefix is greater
  if (suffix_class(a.ttype) != suffix_class(b.ttype)) return suffix_class(a.ttype) < suffix_class(b.ttype);
  if (letter_class(a.ttype) != letter_class(b.ttype)) return letter_class(a.ttype) < letter_class(b.ttype);
  if (a.ttype != b.ttype) return a.ttype < b.ttype;
  if (a.sort != b.sort) return a.sort > b.sort;
  // Ids compare as text, so "9" comes before "10".
  return a.id > b.id;
}

// Drops every image that fails one of the conditions, then sets is_test on the rest from the name,
// replacing what the reply said.
void filter_mirrors(std::vector<AndroidMirror>& mirrors, const MirrorFilter& filter) {
  const std::string wanted_type = filter.device_type ? ascii_lower(*filter.device_type) : std::string();
  std::erase_if(mirrors, [&](const AndroidMirror& m) {
    if (m.state != "1") return true;
    if (!filter.include_test && is_test_image(m.name)) return true;
    if (filter.device_type) {
      // The device type may match ttype or any code in ttype2, ignoring case.
      bool fits = ascii_lower(m.ttype) == wanted_type;
      if (m.ttype2) {
        for (const std::string& t : *m.ttype2) fits = fits || ascii_lower(t) == wanted_type;
      }
      if (!fits) return true;
    }
    // The OS version must match as exact text: a filter of "14" doesn't fit "and14".
    return filter.os_ver && m.os_ver != *filter.os_ver;
  });
  for (AndroidMirror& m : mirrors) m.is_test = is_test_image(m.name);
}

// Takes the list by value, so filtering and sorting leave the caller's copy alone.
OrderedJson mirrors_json(std::vector<AndroidMirror> mirrors, const MirrorFilter& filter) {
  filter_mirrors(mirrors, filter);
  // Images that tie on every key keep the order they came in.
  std::stable_sort(mirrors.begin(), mirrors.end(), mirror_order);
  OrderedJson out = OrderedJson::array();
  for (const AndroidMirror& m : mirrors) {
    OrderedJson j = OrderedJson::object();
    j["id"] = m.id;
    j["spid"] = m.spid;
    j["type"] = m.type;
    j["name"] = m.name;
    j["url"] = m.url;
    j["sort"] = m.sort;
    j["state"] = m.state;
    j["ttype"] = m.ttype;
    j["os_ver"] = m.os_ver;
    j["udesc"] = m.udesc;
    j["sys_ver"] = m.sys_ver;
    // An unset list is written as null and an empty one as [], keeping the difference read_mirror
    // made.
    j["ttype2"] = m.ttype2 ? OrderedJson(*m.ttype2) : OrderedJson(nullptr);
    j["sys_ver_des"] = m.sys_ver_des;
    j["is_test"] = m.is_test;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace vornale
