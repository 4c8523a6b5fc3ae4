#pragma once
// Restoring an instance from a package on the computer: the file goes to the box as one streamed request
// body, then the box's progress stream is followed to its end.
#include "dispatch/channel.hpp"
#include "setup/states/backup_transfers.hpp"
#include "support/json_record.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vornale {

// The restore options the box receives as query parameters, only those given.
struct ImportStreamOptions {
  std::optional<std::int32_t> index_num;
  std::optional<std::string> name;
  std::optional<bool> start;
  std::optional<bool> keep_mac;
  std::optional<bool> keep_ports;
};

struct ImportRequest {
  std::string host;
  bool v2 = false;
  std::string file_path;
  std::string filename;
  ImportStreamOptions options;
  std::string transfer_id;
  ChannelPtr on_progress;
  ChannelPtr on_frame;
};

inline constexpr std::size_t IMPORT_PIECE = 256 * 1024;

// The query pairs in the box's order: filename, indexNum, name (trimmed, when not empty), start, keepMac, keepPorts.
std::vector<std::pair<std::string, std::string>> import_query(const std::string& filename, const ImportStreamOptions& o);

// {name} once the box reported completion, or the error text.
boost::asio::awaitable<Result<Json>> backup_import_stream(ImportRequest request, std::shared_ptr<BackupTransfers> transfers);

template <>
struct JsonRead<ImportStreamOptions, void> {
  static Result<ImportStreamOptions> read(const Json& v);
};

}  // namespace vornale
