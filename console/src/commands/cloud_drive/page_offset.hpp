#pragma once
// The rows a page skips, for LIMIT/OFFSET paging of the drive's lists.
#include <cstdint>
#include <limits>

namespace vornale {

// (page - 1) x size for a page from 1 and a size from 1; a page counted from below 1 is the first. Saturated at
// the largest offset: a page far past the end is still past the end, never a product wrapped round to the
// first page.
inline std::int64_t page_offset(std::int64_t page, std::int64_t size) {
  if (page <= 1) return 0;
  constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
  return page - 1 > MOST / size ? MOST : (page - 1) * size;
}

}  // namespace vornale
