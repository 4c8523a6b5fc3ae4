#pragma once
// Downloading a backup package from a box into a folder: streamed into "<final name>.part", resumed from that
// file's size with a Range request, renamed to the final name when complete.
#include "dispatch/channel.hpp"
#include "setup/states/backup_transfers.hpp"
#include "support/result.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vornale {

struct DownloadRequest {
  std::string host;
  std::string name;
  std::string dest_dir;
  std::string transfer_id;
  ChannelPtr on_progress;
};

// Not one byte for this long ends a download with "下载中断: " and the client's time-out text.
inline constexpr std::chrono::seconds DOWNLOAD_IDLE_LIMIT{60};

// {path, bytes, resumed} as its finished reply text, or the error text.
boost::asio::awaitable<Result<Json>> backup_download(DownloadRequest request, std::shared_ptr<BackupTransfers> transfers);

}  // namespace vornale
