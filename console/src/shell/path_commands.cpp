/*
 * Answers the page's path commands from a JSON argument object. Each branch checks its arguments,
 * builds a path and returns text or a boolean as JSON, or a failure. Most results pass through
 * normal(), so trailing separators and dot parts are settled in one place.
 */
#include "shell/path_commands.hpp"

#include "dispatch/dispatcher.hpp"

namespace vornale {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing key and a value of another type both give nullopt, so callers cannot tell them apart.
std::optional<std::string> text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::vector<std::string>> texts(const json& body, const char* key) {
  auto it = body.find(key);
  std::string error = "invalid args `";
  error.append(key).append("`: expected a list of paths");
  if (it == body.end() || !it->is_array()) return fail(error);
  std::vector<std::string> out;
  for (const json& v : *it) {
    // One entry that is not text fails the whole list.
    if (!v.is_string()) return fail(error);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Lexically normal form without a trailing separator (but "/" stays "/"); "" becomes ".".
std::string normal(const fs::path& p) {
  // Normalising can leave a trailing separator: "/a/b/.." becomes "/a/", which the loop cuts to
  // "/a".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

Result<json> path_command(std::string_view name, const json& body, const BaseDirectoryLookup& lookup) {
  if (name == "resolve_directory") {
    auto it = body.find("directory");
    if (it == body.end() || !it->is_number_integer())
      return fail("invalid args `directory`: expected a base directory");
    const int number = it->get<int>();
    // The enumerators run from 1 to 23 without gaps, so a number that passes this test names one
    // of them.
    if (number < static_cast<int>(BaseDirectory::AUDIO) || number > static_cast<int>(BaseDirectory::TEMPLATE))
      return fail("unknown base directory " + std::to_string(number));
    auto base = lookup(static_cast<BaseDirectory>(number));
    if (!base) return fail("unknown path");
    const auto sub = text(body, "path");
    return json(sub && !sub->empty() ? normal(*base / *sub) : normal(*base));
  }
  if (name == "resolve" || name == "join") {
    auto parts = texts(body, "paths");
    if (!parts) return parts.failure();
    // join starts empty, so "a" and "../b" give "b" and an empty list gives "."; resolve puts the
    // working folder in front.
    fs::path out = name == "resolve" ? fs::current_path() : fs::path();
    for (const auto& p : *parts) out /= p;  // an absolute part starts over, as both operations expect
    return json(normal(out));
  }
  // The remaining commands need a path, so a missing one is reported before an unknown name is.
  auto path = text(body, "path");
  if (!path) return fail("invalid args `path`: expected a path");
  const fs::path p(*path);
  if (name == "normalize") return json(path->empty() ? std::string(".") : normal(p));
  if (name == "is_absolute") return json(p.is_absolute());
  if (name == "dirname") {
    const fs::path trimmed(normal(p));
    // "/" has no relative part and "a" has no parent, so both fail, while "/a" gives "/".
    if (!trimmed.has_relative_path() || !trimmed.has_parent_path() || trimmed.parent_path() == trimmed)
      return fail("Path does not have a parent");
    return json(trimmed.parent_path().string());
  }
  // Normalised first, because the filename of "/a/b/" would otherwise be empty instead of "b".
  const fs::path file = fs::path(normal(p)).filename();
  if (name == "extname") {
    const std::string ext = file.extension().string();
    // The extension includes its dot, so "a." yields just "." and fails, while "a.tar.gz" gives
    // "gz".
    if (ext.size() < 2) return fail("Path does not have an extension");
    return json(ext.substr(1));
  }
  if (name == "basename") {
    std::string base = file.string();
    if (base.empty() || base == "." || base == "..") return fail("Path does not have a basename");
    // The suffix is matched literally, dot included: "a.txt" with ".txt" gives "a". A name equal
    // to the suffix is kept whole, so the result is never empty.
    if (const auto ext = text(body, "ext"); ext && !ext->empty() && base.size() > ext->size() &&
                                            base.compare(base.size() - ext->size(), ext->size(), *ext) == 0)
      base.erase(base.size() - ext->size());
    return json(base);
  }
  return fail(command_not_found_text("plugin:path|" + std::string(name)));
}

}  // namespace vornale
