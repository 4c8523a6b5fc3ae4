#pragma once
// Phone-model packs on a box: importing a pack file, and a model's screen read from its pack's display.json,
// cached in the main database's model_display table.
#include "db/alias_db.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vornale {

inline constexpr std::uint64_t PACK_MAX_BYTES = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds PACK_IMPORT_LIMIT{300};
inline constexpr std::chrono::seconds PACK_EXPORT_LIMIT{30};

// The box's answer text (trimmed), or "机型包已导入" when it is empty.
boost::asio::awaitable<Result<std::string>> model_pack_import(std::string host_ip, std::uint16_t host_port,
                                                             std::string zip_path);

// The display record {pkgName, width, height, dpi, fps, source, sourceHost, fetchedAt, cached} as its reply.
boost::asio::awaitable<Result<Json>> model_display_get(std::shared_ptr<AliasDb> db, std::string host_ip,
                                                       std::uint16_t host_port, std::string pkg_name, bool refresh);

}  // namespace vornale
