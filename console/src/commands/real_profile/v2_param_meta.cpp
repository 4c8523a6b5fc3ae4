/*
 * Pulls a brand, a model and an Android version out of JSON text that holds an array of property
 * entries. parse_v2_param_json parses the text, entry_list finds the array, and lookup searches it
 * with an ordered list of key names for each wanted property. Labels and keys are both lowercased
 * before label_matches compares them. Whatever is not found keeps its default, so a partial input
 * gives a partial result.
 */
#include "commands/real_profile/v2_param_meta.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "db/text_trim.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>

namespace vornale {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes, UTF-8 sequences included, pass
// through unchanged.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts a longer label only when the key follows a dot: "vendor.ro.product.model" matches
// "ro.product.model", while "xro.product.model" does not. The size test comes first and keeps the
// subtractions from wrapping.
bool label_matches(const std::string& label, const std::string& key) {
  if (label == key) return true;
  return label.size() > key.size() && label.compare(label.size() - key.size(), key.size(), key) == 0 &&
         label[label.size() - key.size() - 1] == '.';
}

// An entry's labels: its description, then its other dotted member names in key order, then a dotted name.
std::vector<std::string> labels_of(const Json& entry) {
  std::vector<std::string> labels;
  if (auto d = entry.find("description"); d != entry.end() && d->is_string()) {
    labels.push_back(lowered(d->get_ref<const std::string&>()));
  }
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& k = it.key();
    if (k == "id" || k == "name" || k == "value" || k == "description") continue;
    if (k.find('.') != std::string::npos) labels.push_back(lowered(k));
  }
  if (auto n = entry.find("name"); n != entry.end() && n->is_string()) {
    const std::string& name = n->get_ref<const std::string&>();
    if (name.find('.') != std::string::npos) labels.push_back(lowered(name));
  }
  return labels;
}

std::optional<std::string> lookup(const Json* entries, std::initializer_list<const char*> keys) {
  if (!entries) return std::nullopt;
  // Key order outranks entry order: the whole array is scanned for the first key before the second
  // is tried. Blank or non-string values are passed over, so a later entry can still answer for
  // the same key.
  for (const char* key : keys) {
    const std::string k = lowered(key);
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      auto value = entry.find("value");
      if (value == entry.end() || !value->is_string()) continue;
      const std::string_view v = trim_unicode_space(value->get_ref<const std::string&>());
      if (v.empty()) continue;
      for (const auto& label : labels_of(entry)) {
        if (label_matches(label, k)) return std::string(v);
      }
    }
  }
  return std::nullopt;
}

// The "env" list: top level first, then under "dev_data", then under "devData".
const Json* entry_list(const Json& root) {
  // The first "env" found settles the search: if it is not an array the result is null, and the
  // remaining holders are not tried.
  if (auto env = root.find("env"); env != root.end()) return env->is_array() ? &*env : nullptr;
  for (const char* holder : {"dev_data", "devData"}) {
    auto h = root.find(holder);
    if (h == root.end() || !h->is_object()) continue;
    auto env = h->find("env");
    if (env != h->end()) return env->is_array() ? &*env : nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // The negative range reaches one further, so "-9223372036854775808" has magnitude 2^63 and
  // passes. Unsigned subtraction from zero then wraps to the right bit pattern without signed
  // overflow.
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

V2ParamMeta parse_v2_param_json(std::string_view text) {
  V2ParamMeta meta;
  const Json root = parse_fingerprint_json(text);
  if (!root.is_object()) return meta;
  const Json* entries = entry_list(root);
  meta.brand = lookup(entries, {"ro.product.brand", "ro.product.manufacturer"});
  meta.model = lookup(entries, {"ro.product.marketname", "ro.product.model"});
  if (auto release = lookup(entries, {"ro.build.version.release", "ro.build.version.release_or_codename"})) {
    // A release such as "8.1.0" is not plain digits, so android_ver stays 0; "13" gives 13.
    const auto v = parse_decimal(*release);
    if (v && *v > 0) meta.android_ver = *v;
  }
  return meta;
}

}  // namespace vornale
