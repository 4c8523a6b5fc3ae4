/*
 * Lists packages, refreshes the seats of chosen boxes, and creates and queries renewal orders.
 * Packages and orders go through qlm_authed_call; the seat refresh handles the session itself,
 * because it makes many requests with one account and carries a renewed token from one to the
 * next. It scans the account's listing once for all requested boxes and then looks up those it did
 * not find one by one. An order reads the package list again and computes the amount from the
 * price found there, so the caller supplies only seats and a package id.
 */
#include "commands/qlm_renew/qlm_renewal_commands.hpp"

#include "commands/qlm_renew/qlm_session.hpp"
#include "db/text_trim.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace vornale {

// Both fields are read before the one check at the end, so a half-read target is never returned.
Result<QlmOrderTarget> JsonRead<QlmOrderTarget>::read(const Json& v) {
  RecordReader r(v, "QlmOrderTarget", 2);
  QlmOrderTarget t;
  t.rabbet = r.required<std::string>("rabbet");
  t.seats = r.required<std::vector<std::string>>("seats");
  if (!r.ok()) return r.failure();
  return t;
}

namespace {

// The order matters twice: it gives the positions in the array form, where index 3 is the price,
// and the order of the members in the reply.
constexpr const char* PACKAGE_FIELDS[] = {"id", "name", "day", "price", "des", "state", "sort"};

// A package element: an object of string members, or an array of at most seven strings in field order.
std::optional<OrderedJson> read_package(const Json& e) {
  OrderedJson p = OrderedJson::object();
  // Absent fields become empty text: ["7", "Month"] fills id and name and leaves the other five
  // empty. A single value that is not a string rejects the whole package, as does an array with
  // more than seven elements.
  for (std::size_t i = 0; i < std::size(PACKAGE_FIELDS); ++i) {
    const Json* v = nullptr;
    if (e.is_object()) {
      auto it = e.find(PACKAGE_FIELDS[i]);
      if (it != e.end()) v = &*it;
    } else if (e.is_array()) {
      if (e.size() > std::size(PACKAGE_FIELDS)) return std::nullopt;
      if (i < e.size()) v = &e[i];
    } else {
      return std::nullopt;
    }
    if (v && !v->is_string()) return std::nullopt;
    p[PACKAGE_FIELDS[i]] = v ? v->get<std::string>() : std::string();
  }
  return p;
}

// One box read from a seat-list element; seats in ascending key order.
OrderedJson read_box(const Json& e, const std::string& rabbet) {
  // Also called with a null element for a box that could not be read; the result then has the id
  // and an empty seats object.
  OrderedJson box = OrderedJson::object();
  box["rabbet"] = rabbet;
  box["snum"] = qlm_value_text(e, "snum");
  box["notes"] = qlm_value_text(e, "notes");
  // Collected in a map first because OrderedJson keeps the order of insertion. The keys sort as
  // text, so "10" comes before "2".
  std::map<std::string, OrderedJson> seats;
  if (e.is_object()) {
    auto child = e.find("child");
    if (child != e.end() && child->is_object()) {
      for (auto it = child->begin(); it != child->end(); ++it) {
        OrderedJson s = OrderedJson::object();
        s["state"] = qlm_value_int(it.value(), "state");
        s["extime"] = qlm_value_text(it.value(), "extime");
        s["utime"] = qlm_value_int(it.value(), "utime");
        seats[it.key()] = std::move(s);
      }
    }
  }
  OrderedJson seat_obj = OrderedJson::object();
  for (auto& [k, s] : seats) seat_obj[k] = std::move(s);
  box["seats"] = std::move(seat_obj);
  return box;
}

// The most boxes a whole listing brings: room for the ids is reserved up to the reply's count, never beyond
// what the pages can hold.
constexpr std::int64_t QLM_LIST_MAX_IDS = std::int64_t{QLM_LIST_MAX_PAGES} * 1000;

// The fields that the listing and the single lookup share; each caller appends its own page and
// limit.
FormPairs list_pairs(const QlmAccount& a) {
  return {{"token", a.token}, {"spid", a.spid}, {"lang", QLM_LANG}};
}

// The whole account's boxes by rabbet id: up to 20 pages, until a page adds nothing or the total is reached.
// Only the boxes in `wanted` are kept (the others are only counted): each page's elements are read one at a
// time and dropped unless wanted, so a large account costs little memory and no page is held whole.
boost::asio::awaitable<Result<std::map<std::string, Json>>> list_boxes(const QlmAccount& account,
                                                                       const std::set<std::string>& wanted) {
  std::map<std::string, Json> boxes;
  // Every id of the account: a flat table, as tens of thousands of short ids each as a node of their own cost
  // more than reading the pages.
  boost::unordered_flat_set<std::string> seen;
  std::int64_t total = 0;
  // One page's elements in order: every id, and the wanted elements (only those are built). They count only
  // once the reply's envelope succeeded with `data` an array.
  std::size_t elements = 0;
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, Json>> kept;
  std::string page_text;  // one buffer for every page's reply
  const DataElementSink collect = [&](std::size_t index, const DataElement& e) {
    // Index 0 starts a new run of elements, so whatever an earlier run left is dropped.
    if (index == 0) {
      elements = 0;
      ids.clear();
      kept.clear();
    }
    ++elements;
    std::string id = e.member_text("rabbet");
    if (id.empty()) return;
    // The id is copied here because the next line moves it away; the two lines cannot change
    // places.
    if (wanted.count(id)) kept.emplace_back(id, e.build());
    ids.push_back(std::move(id));
  };
  for (int page = 1; page <= QLM_LIST_MAX_PAGES; ++page) {
    FormPairs pairs = list_pairs(account);
    pairs.emplace_back("page", std::to_string(page));
    pairs.emplace_back("limit", QLM_LIST_PAGE_LIMIT);
    // The sink alone cannot do this reset: an empty page never calls it, and the last page's
    // elements would then be counted again.
    elements = 0;
    ids.clear();
    kept.clear();
    auto post = qlm_envelope_check(qlm_vendor_base() + QLM_RABBET_LIST_PATH, std::move(pairs), collect, &page_text);
    Result<VendorData> reply = co_await std::move(post);
    if (!reply) co_return reply.failure();
    // A page without a usable count keeps the total already known. While the total is 0 it is
    // unknown, and only an empty page, a page with nothing new or the page limit ends the loop.
    if (reply->count > 0) total = reply->count;
    // Ends the listing with what was gathered so far; this is not an error.
    if (!reply->data.is_array() || elements == 0) break;
    for (auto& [id, e] : kept) boxes.insert_or_assign(id, std::move(e));
    // Reserves once, at the first page that has elements. A count of 2,500 reserves 2,500 ids,
    // while 1,000,000 is cut to the 20,000 that 20 pages can hold.
    if (seen.empty()) seen.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(total, 0, QLM_LIST_MAX_IDS)));
    bool added = false;
    // The insert must run for each id, which |= ensures; a short-circuiting || would stop
    // inserting after the first new one.
    for (auto& id : ids) added |= seen.insert(std::move(id)).second;
    // With a total of 2,500 and 1,000 new ids a page, the set holds 1,000, 2,000 and then 2,500,
    // and no fourth request is made. A vendor that repeats the last page is stopped by the first
    // test.
    if (!added || (total > 0 && static_cast<std::int64_t>(seen.size()) >= total)) break;
  }
  co_return boxes;
}

// One box looked up by its id; NOT_FOUND when the account does not hold it.
boost::asio::awaitable<Result<Json>> find_box(const QlmAccount& account, std::string id) {
  FormPairs pairs = list_pairs(account);
  pairs.emplace_back("page", "1");
  pairs.emplace_back("limit", "20");
  pairs.emplace_back("rabbet", id);
  auto call = qlm_envelope_check(qlm_vendor_base() + QLM_RABBET_LIST_PATH, std::move(pairs));
  Result<VendorData> reply = co_await std::move(call);
  if (!reply) co_return reply.failure();
  if (reply->data.is_array()) {
    for (auto& e : reply->data) {
      // The id is compared again although the request names it, so another box in the reply is
      // never taken for the requested one.
      if (e.is_object() && qlm_value_text(e, "rabbet") == id) co_return std::move(e);
    }
  }
  co_return fail(qlm_error("NOT_FOUND", "该盒子不在当前Quilmark账号下（或未开通授权）"));
}

}  // namespace

boost::asio::awaitable<Reply> qlm_packages_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) co_return a.failure();
  auto call = qlm_authed_call(*db, "get_package", Json::object());
  Result<AuthedResult> r = co_await std::move(call);
  if (!r) co_return r.failure();
  OrderedJson out = OrderedJson::array();
  const Json& data = r->data.data;
  if (data.is_array()) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      // An element with a repeated member is left out rather than read with one of its competing
      // values.
      if (r->data.duplicates.count(i)) continue;
      auto p = read_package(data[i]);
      // A text comparison is enough, since read_package has already rejected a state that is not a
      // string.
      if (p && (*p)["state"] == "1") out.push_back(std::move(*p));
    }
  }
  // Data that is no array ends here too, as nothing was added to the list.
  if (out.empty()) co_return fail(qlm_error("NO_PACKAGE", "账号下没有可用套餐"));
  co_return ordered_reply(out);
}

boost::asio::awaitable<Reply> qlm_seats_refresh_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto rabbets = a.get<std::vector<std::string>>("rabbets");
  if (!a.ok()) co_return a.failure();
  Result<QlmAccount> loaded = qlm_require_account(*db);
  if (!loaded) co_return loaded.failure();
  QlmAccount account = std::move(*loaded);

  const bool blank_token = trim_unicode_space(account.token).empty();
  // Signs in ahead of time when too little of the token's life is left. With an expiry of
  // 1,000,000 and a clock at 940,000, 60,000 ms remain; an expiry of 0 gives a large negative
  // number and always signs in. The saturating sum keeps an extreme stored expiry from
  // overflowing.
  if (blank_token || qlm_saturating_add(account.token_expire_at_ms, -qlm_now_ms()) < QLM_EARLY_RELOGIN_MS) {
    auto early = qlm_session_relogin(*db, account);
    Result<QlmAccount> fresh = co_await std::move(early);
    // A failed early sign-in is not reported: the old token is still tried, and the listing
    // decides.
    if (fresh) account = std::move(*fresh);
  }

  std::set<std::string> wanted;
  // Trimmed exactly as in the loop below, or the lookup by id would miss. A blank request may
  // enter the set but matches nothing, because the sink drops empty ids.
  for (const auto& requested : *rabbets) wanted.emplace(trim_unicode_space(requested));
  // Allows one sign-in after an expired session for the whole refresh, shared by the listing and
  // the single lookups. The early sign-in above does not use it up.
  bool relogged = false;
  auto first = list_boxes(account, wanted);
  Result<std::map<std::string, Json>> listed = co_await std::move(first);
  if (!listed && qlm_is_session_expired(listed.error())) {
    relogged = true;
    auto again = qlm_session_relogin(*db, account);
    Result<QlmAccount> fresh = co_await std::move(again);
    if (!fresh) co_return fresh.failure();
    account = std::move(*fresh);
    auto second = list_boxes(account, wanted);
    listed = co_await std::move(second);
  }
  // A failed listing fails the command, whereas a failed lookup of one box below is only noted on
  // that box.
  if (!listed) co_return listed.failure();

  OrderedJson out = OrderedJson::array();
  for (const auto& requested : *rabbets) {
    const std::string id(trim_unicode_space(requested));
    if (id.empty()) continue;
    if (auto it = listed->find(id); it != listed->end()) {
      out.push_back(read_box(it->second, id));
      // The entry was only needed once; an id requested a second time goes to the single lookup.
      listed->erase(it);
      continue;
    }
    auto lookup = find_box(account, id);
    Result<Json> found = co_await std::move(lookup);
    // When the one sign-in has been used, a further expiry falls through and becomes this box's
    // error.
    if (!found && qlm_is_session_expired(found.error()) && !relogged) {
      relogged = true;
      auto again = qlm_session_relogin(*db, account);
      Result<QlmAccount> fresh = co_await std::move(again);
      if (!fresh) co_return fresh.failure();
      account = std::move(*fresh);
      auto retry = find_box(account, id);
      found = co_await std::move(retry);
    }
    if (found) {
      out.push_back(read_box(*found, id));
    } else {
      // Keeps one entry for each requested id that is not blank, in the order of the request, even
      // for boxes that could not be read.
      OrderedJson box = read_box(Json(nullptr), id);
      box["error"] = found.error();
      out.push_back(std::move(box));
    }
  }
  // The sync time is a convenience: a busy database does not fail the refresh.
  (void)qlm_account_update(*db, "UPDATE qlm_account SET last_sync_at = datetime('now', 'localtime') WHERE uname = ?1",
                           account.uname);
  co_return ordered_reply(out);
}

namespace {

// Accepts a number or a text that is a number from end to end. " 12.5 " gives 12.5; "12.5x" gives
// 0, because stod used four of five characters. Text out of range makes stod throw and gives 0 as
// well, so 0 can also mean missing or unreadable.
double cash_pay_of(const Json& data) {
  if (!data.is_object()) return 0;
  auto it = data.find("cash_pay");
  if (it == data.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return 0;
  const std::string t(trim_unicode_space(it->get_ref<const std::string&>()));
  if (t.empty()) return 0;
  try {
    std::size_t used = 0;
    const double v = std::stod(t, &used);
    return used == t.size() ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

boost::asio::awaitable<Reply> qlm_order_create_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto targets = a.get<std::vector<QlmOrderTarget>>("targets");
  auto package_id = a.get<std::string>("packageId");
  if (!a.ok()) co_return a.failure();

  const CleanTargets clean = qlm_clean_targets(*targets);
  if (clean.seat_count == 0) {
    // Tells two cases apart: seats were sent but none survived the cleaning, or none were sent at
    // all.
    const bool seats_given =
        std::any_of(targets->begin(), targets->end(), [](const QlmOrderTarget& t) { return !t.seats.empty(); });
    if (seats_given) co_return fail(qlm_error("BAD_SEAT", "所选坑位无效，请刷新坑位列表后重试"));
    co_return fail(qlm_error("NO_SEAT", "请先选择要续费的坑位"));
  }
  // Trimmed for this test only; the id is compared and sent as it was given.
  if (trim_unicode_space(*package_id).empty()) co_return fail(qlm_error("3001", "请先选择套餐"));

  auto packages = qlm_authed_call(*db, "get_package", Json::object());
  Result<AuthedResult> listed = co_await std::move(packages);
  if (!listed) co_return listed.failure();
  // Points into `listed`, which must stay unchanged until the price and the name have been read.
  const Json* package = nullptr;
  if (listed->data.data.is_array()) {
    for (const auto& e : listed->data.data) {
      if (qlm_value_text(e, "id") == *package_id) {
        package = &e;
        break;
      }
    }
  }
  if (!package) co_return fail(qlm_error("60001", "套餐已失效，请刷新后重试"));
  const std::string price = qlm_value_text(*package, "price");
  // Counts in whole hundredths so that no binary rounding enters the amount: 19.90 is 1,990, and
  // three seats make 5,970.
  const auto hundredths = qlm_price_hundredths(price);
  if (!hundredths) co_return fail(qlm_error("60001", "套餐价格异常: " + price));
  std::uint64_t total = 0;
  // An overflow pins the total at the maximum; a wrapped product could come out as a small,
  // believable amount.
  if (__builtin_mul_overflow(*hundredths, static_cast<std::uint64_t>(clean.seat_count), &total)) total = UINT64_MAX;
  const std::string money = qlm_money_text(total);

  Json rabbet = Json::object();  // sorted by id, as the vendor expects
  // Assigning by id means a repeated id would replace the earlier seats, so the cleaned targets
  // need one entry per box for the seat count to match.
  for (const auto& t : clean.targets) rabbet[t.rabbet] = t.seats;
  // The boxes go out as a string that holds JSON, not as a nested object.
  Json params = {{"rabbet", rabbet.dump(-1, ' ', false, Json::error_handler_t::replace)},
                 {"package", *package_id},
                 {"money", money},
                 {"paytype", "zfb"}};
  const std::string package_name = qlm_value_text(*package, "name");
  auto order = qlm_authed_call(*db, "get_order_v2", std::move(params));
  Result<AuthedResult> made = co_await std::move(order);
  if (!made) co_return made.failure();
  const Json& data = made->data.data;
  OrderedJson out = OrderedJson::object();
  out["oid"] = qlm_value_text(data, "oid");
  out["qrcode"] = qlm_value_text(data, "qrcode");
  // The amount to pay as the vendor states it, whereas the money member below is the total
  // computed here; the two are reported side by side.
  out["cashPay"] = cash_pay_of(data);
  out["paytype"] = qlm_value_text(data, "paytype");
  out["seatCount"] = clean.seat_count;
  out["hostCount"] = clean.targets.size();
  out["packageName"] = package_name;
  out["money"] = money;
  co_return ordered_reply(out);
}

boost::asio::awaitable<Reply> qlm_order_query_entry(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<std::string>("id");
  if (!a.ok()) co_return a.failure();
  auto call = qlm_authed_call(*db, "query_order", Json{{"id", *id}});
  Result<AuthedResult> r = co_await std::move(call);
  if (!r) co_return r.failure();
  OrderedJson out = OrderedJson::object();
  // Copies a fixed set of members as text, so further members in the vendor's reply do not change
  // the shape of this one.
  for (const char* key : {"id", "state", "price", "utime", "rabbet", "pinfo"}) out[key] = qlm_value_text(r->data.data, key);
  co_return ordered_reply(out);
}

}  // namespace vornale
