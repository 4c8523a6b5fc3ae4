#pragma once
// The push runner: delivers the items of one push task in the background, five instances at a time and each
// instance's items one after the other, keeps the rows current, tells the page, and gives the task its end
// status. Uploads go to the instance's own HTTP API; packages are installed by the box (push_install). A cancel
// of the task ends the items waiting and the uploads under way as canceled.
#include "commands/cloud_drive/push_item_updates.hpp"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace vornale {

inline constexpr std::size_t PUSH_PARALLEL_DEVICES = 5;

// The upload step: the byte count sent, or the failure text.
boost::asio::awaitable<Result<std::int64_t>> push_upload_item(const PushContext& c, const PushItem& item);

// Runs until every item ended; sends push_done unless the store broke.
boost::asio::awaitable<void> run_push_task(PushContext c, std::vector<PushItem> items);

}  // namespace vornale
