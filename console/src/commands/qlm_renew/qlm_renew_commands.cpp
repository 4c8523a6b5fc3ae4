// Command entries of the box vendor's account: sign-in, balance, packages, seats and renewal orders.
#include "commands/families.hpp"
#include "commands/qlm_renew/qlm_account_commands.hpp"
#include "commands/qlm_renew/qlm_renewal_commands.hpp"

#include <array>

namespace vornale {

namespace {

// Passed by every row below, so a change here reaches all of these commands.
constexpr std::uint8_t ACCOUNTS_AND_SERVICES = 11;

// Ties each command name to its entry. Clearing the account is the one sync row, because its entry
// returns a plain Reply and awaits nothing; an entry that returns an awaitable needs
// async_command. The array's size is deduced, so a new command needs only its row here and its
// entry's declaration in an included header.
constexpr std::array ROWS = {
    async_command("qlm_account_get", ACCOUNTS_AND_SERVICES, qlm_account_get_entry),
    async_command("qlm_account_login", ACCOUNTS_AND_SERVICES, qlm_account_login_entry),
    async_command("qlm_account_relogin", ACCOUNTS_AND_SERVICES, qlm_account_relogin_entry),
    sync_command("qlm_account_clear", ACCOUNTS_AND_SERVICES, qlm_account_clear_entry),
    async_command("qlm_account_score", ACCOUNTS_AND_SERVICES, qlm_account_score_entry),
    async_command("qlm_send_vcode", ACCOUNTS_AND_SERVICES, qlm_send_vcode_entry),
    async_command("qlm_packages", ACCOUNTS_AND_SERVICES, qlm_packages_entry),
    async_command("qlm_seats_refresh", ACCOUNTS_AND_SERVICES, qlm_seats_refresh_entry),
    async_command("qlm_order_create", ACCOUNTS_AND_SERVICES, qlm_order_create_entry),
    async_command("qlm_order_query", ACCOUNTS_AND_SERVICES, qlm_order_query_entry),
};

}  // namespace

// The span points at the static table, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const CommandRow> qlm_renew_commands() { return ROWS; }

}  // namespace vornale
