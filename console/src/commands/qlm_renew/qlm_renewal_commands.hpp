#pragma once
// The renewal commands: the packages on offer, the seats of given boxes, creating an order (with its payment
// QR code) and reading an order's state.
#include "commands/qlm_renew/qlm_renewal_rules.hpp"
#include "dispatch/command.hpp"
#include "support/json_record.hpp"

#include <boost/asio/awaitable.hpp>

namespace vornale {

template <>
struct JsonRead<QlmOrderTarget> {
  static Result<QlmOrderTarget> read(const Json& v);
};

inline constexpr int QLM_LIST_MAX_PAGES = 20;
inline constexpr const char* QLM_LIST_PAGE_LIMIT = "1000";
inline constexpr std::int64_t QLM_EARLY_RELOGIN_MS = 3'600'000;

boost::asio::awaitable<Reply> qlm_packages_entry(Args& a);
boost::asio::awaitable<Reply> qlm_seats_refresh_entry(Args& a);
boost::asio::awaitable<Reply> qlm_order_create_entry(Args& a);
boost::asio::awaitable<Reply> qlm_order_query_entry(Args& a);

}  // namespace vornale
