#pragma once
// The vendor account commands: the stored account and whether a digest is kept, sign-in (with an SMS code when
// the vendor asks for one), sign-in again with the kept digest, forgetting the account, the balance, and the
// SMS code request.
#include "dispatch/command.hpp"

#include <boost/asio/awaitable.hpp>

namespace vornale {

inline constexpr const char* QLM_CREDENTIAL_STATE_FAILED_TEXT = "凭据状态读取失败";

boost::asio::awaitable<Reply> qlm_account_get_entry(Args& a);
boost::asio::awaitable<Reply> qlm_account_login_entry(Args& a);
boost::asio::awaitable<Reply> qlm_account_relogin_entry(Args& a);
Reply qlm_account_clear_entry(Args& a);
boost::asio::awaitable<Reply> qlm_account_score_entry(Args& a);
boost::asio::awaitable<Reply> qlm_send_vcode_entry(Args& a);

// MD5 of the bytes as 32 lower-case hex digits.
std::string qlm_password_digest(std::string_view password);

}  // namespace vornale
