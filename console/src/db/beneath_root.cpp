/*
 * Resolves a stored relative path one component at a time from an opened root, using descriptors
 * instead of a joined path, so each step starts from a folder already checked not to be a link.
 */
#include "db/beneath_root.hpp"

#include <fcntl.h>

#include <vector>

namespace vornale {

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Empty parts are kept: "a//b/" gives "a", "", "b" and "". The last one is how a trailing slash is
// noticed.
std::vector<std::string_view> components_of(std::string_view relative) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

std::optional<EntryBeneath> entry_beneath_root(const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::vector<std::string_view> parts = components_of(relative);
  const std::string_view last = parts.back();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  // Every folder from the root down to the current one stays open, so ".." steps back to the folder it came
  // from instead of asking the kernel for a parent.
  std::vector<UniqueFd> chain;
  chain.emplace_back(::open(root.c_str(), FOLDER_FLAGS));
  if (!chain.back()) return std::nullopt;
  // Walks all but the last component. For "a/../b/c" the chain grows to root and a, drops a, then
  // opens b; the result is b's descriptor and the name "c".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only the root is left, so this ".." would climb above it.
      if (chain.size() == 1) return std::nullopt;
      chain.pop_back();
      continue;
    }
    UniqueFd next = subfolder_no_link(chain.back().get(), std::string(part).c_str());
    if (!next) return std::nullopt;
    chain.push_back(std::move(next));
  }
  return EntryBeneath{std::move(chain.back()), std::string(last)};
}

UniqueFd folder_beneath_root(const std::filesystem::path& root, std::string_view relative) {
  auto entry = entry_beneath_root(root, relative);
  if (!entry) return UniqueFd();
  return subfolder_no_link(entry->folder.get(), entry->name.c_str());
}

UniqueFd subfolder_no_link(int folder, const char* name) {
  // O_NOFOLLOW guards only the final component, so name must be a single component without a
  // slash.
  return UniqueFd(::openat(folder, name, FOLDER_FLAGS | O_NOFOLLOW));
}

}  // namespace vornale
