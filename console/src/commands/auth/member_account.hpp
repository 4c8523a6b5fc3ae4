#pragma once
// The five member-account commands: codes, registration, sign-in, password reset and sign-out. Replies pass
// through untouched; sign-in and registration record the member id first, sign-out clears it.
#include "db/alias_db.hpp"
#include "support/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vornale {

boost::asio::awaitable<Result<Json>> auth_send_code(std::string target, std::string biz_type);
boost::asio::awaitable<Result<Json>> auth_register(std::shared_ptr<AliasDb> db, std::string target, std::string code,
                                                   std::string password, std::string invite_code);
boost::asio::awaitable<Result<Json>> auth_login(std::shared_ptr<AliasDb> db, std::string target, std::string password);
boost::asio::awaitable<Result<Json>> auth_forgot(std::string target, std::string code, std::string new_password);
boost::asio::awaitable<Result<Json>> auth_logout(std::string token, std::shared_ptr<AliasDb> db);

}  // namespace vornale
