#pragma once
// Asking the vendor for its Android image catalogue: one GET, no retry, nothing cached.
#include "commands/mirrors/android_mirrors.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace vornale {

inline constexpr const char* MIRROR_LIST_PATH = "/api/api.php?type=get_mirror_list2";
inline constexpr const char* MIRROR_USER_AGENT = "vornale-console";
inline constexpr std::chrono::seconds MIRROR_LIST_TIMEOUT{15};

// The filtered and ordered images, or one of the failure texts.
boost::asio::awaitable<Result<OrderedJson>> list_android_mirrors(MirrorFilter filter);

}  // namespace vornale
