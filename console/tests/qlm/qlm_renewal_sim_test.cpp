// Packages, seats and renewal orders through the dispatcher against the simulated vendor host: the package
// filter, the paged seat listing with its single-box fallback, the order clean-up and price, and order queries.
#include "qlm/qlm_sim.hpp"

namespace vornale {
namespace {

using nlohmann::json;
using test::QlmSim;

// Signs alice in before each test, then checks the renewal commands from both ends: the answer
// text and the requests the simulated vendor logged. A test sets the vendor's data with account()
// or route(), runs a command through call() or ok(), and reads the log with requests(). That read
// also clears the log, so each one covers only what was sent since the last. A test that leaves a
// read out finds the earlier requests mixed into its next expectation.
class QlmRenewal : public QlmSim {
 protected:
  void SetUp() override {
    QlmSim::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function only, so without this check user()
    // would go through a null sim_.
    if (IsSkipped()) return;
    user("alice", "pw");
    ok("qlm_account_login", {{"uname", "alice"}, {"pwd", "pw"}});
    // Drops the sign-in's own requests from the log.
    requests();
  }
};

// Every value is text, as in the answers. The name is "P" plus the id, which is why package p1
// shows up as "Pp1" in an order.
json package(const std::string& id, const std::string& price, const std::string& state = "1") {
  return {{"id", id}, {"name", "P" + id}, {"day", "30"}, {"price", price}, {"des", "d"}, {"state", state}, {"sort", "1"}};
}

TEST_F(QlmRenewal, PackagesKeepOnlyReadableOnesOnOffer) {
  // Only 1 and 6 come through. Package 2 has state "0", array 3 has no sixth value, array 4 has
  // eight values although its sixth is "1", and 5 has a number for its id. Package 6 stays because
  // an unknown member is ignored and missing ones read as empty text.
  account({{"packages", {package("1", "9.90"), package("2", "1", "0"), json::array({"3", "arr", "7"}),
                         json::array({"4", "long", "", "", "", "1", "", "x"}), {{"id", 5}, {"state", "1"}},
                         {{"id", "6"}, {"state", "1"}, {"extra", 1}}, "7", nullptr}}});
  EXPECT_EQ(call("qlm_packages"),
            R"(ok [{"id":"1","name":"P1","day":"30","price":"9.90","des":"d","state":"1","sort":"1"},)"
            R"({"id":"6","name":"","day":"","price":"","des":"","state":"1","sort":""}])");
  // An array element is read by position: its sixth value is the state.
  account({{"packages", {json::array({"3", "arr", "7", "1.5", "x", "1"})}}});
  EXPECT_EQ(call("qlm_packages"), R"(ok [{"id":"3","name":"arr","day":"7","price":"1.5","des":"x","state":"1","sort":""}])");
  // A repeated member skips that package only.
  route("get_package", {{"raw", R"({"code":200,"data":[{"id":"1","id":"2","state":"1"},{"id":"3","state":"1"}]})"}});
  EXPECT_EQ(call("qlm_packages"), R"(ok [{"id":"3","name":"","day":"","price":"","des":"","state":"1","sort":""}])");
  // Clears the raw body, which would otherwise still answer with package 3 in place of the
  // account's packages.
  route("get_package", json::object());
  account({{"packages", {package("2", "1", "0")}}});
  EXPECT_EQ(call("qlm_packages"), "error QLM|NO_PACKAGE|账号下没有可用套餐");
  account({{"packages", {{"not", "an array"}}}});
  EXPECT_EQ(call("qlm_packages"), "error QLM|NO_PACKAGE|账号下没有可用套餐");
}

TEST_F(QlmRenewal, ListingPagesStopWhereTheyShould) {
  struct Case {
    json setup;
    std::size_t pages;
  };
  // At 1000 boxes a page, 2500 boxes need three requests, here with the count sent as text. The
  // endless listing shows the upper bound: the refresh gives up after 20 pages.
  const Case cases[] = {
      {{{"generateBoxes", 5}, {"listing", {{"count", 5}}}}, 1},
      {{{"generateBoxes", 5}, {"listing", json::object()}}, 1},
      {{{"generateBoxes", 1500}, {"listing", {{"repeatPages", true}, {"count", 0}}}}, 2},
      {{{"generateBoxes", 2500}, {"listing", {{"count", "2500"}}}}, 3},
      {{{"generateBoxes", 0}, {"listing", {{"endless", true}}}}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup.dump());
    account(c.setup);
    // With no box requested there are no single-box lookups, so every logged request is a listing
    // page.
    EXPECT_EQ(call("qlm_seats_refresh", {{"rabbets", json::array()}}), "ok []");
    const json log = requests();
    ASSERT_EQ(log.size(), c.pages);
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i]["query"], "?c=index&a=get_user_rabbet_list_v2");
      // The token is compared with the first page's own, which shows that all pages use one
      // session without the test knowing its value. Nested arrays make the order of the pairs
      // count too.
      EXPECT_EQ(log[i]["pairs"], json::array({json::array({"token", log[0]["pairs"][0][1]}),
                                               json::array({"spid", "sp-alice"}), json::array({"lang", "zh_cn"}),
                                               json::array({"page", std::to_string(i + 1)}),
                                               json::array({"limit", "1000"})}));
    }
  }
}

TEST_F(QlmRenewal, SeatsOfRequestedBoxesWithTheSingleBoxFallback) {
  // Seats come back sorted as text: "1", "10", "2". Number and text states both become integers, a
  // null extime becomes empty text, an unreadable utime becomes 0, and a seat that is not an
  // object is kept with zero values.
  const json a = {{"rabbet", "A"}, {"snum", "SN-A"}, {"notes", 7},
                  {"child", {{"2", {{"state", "1"}, {"extime", "2027-01-02"}, {"utime", 5}}},
                             {"10", {{"state", 2}, {"extime", nullptr}, {"utime", "x"}}},
                             {"1", "not an object"}}}};
  account({{"boxes", {a, {{"rabbet", ""}}, "junk"}}, {"listing", json::object()}});
  // An old stamp makes the refresh's own write visible in the last check.
  exec("UPDATE qlm_account SET last_sync_at = '2000-01-01 00:00:00'");
  // Ids are trimmed and blank ones dropped, the ideographic space included, but a repeated id gets
  // an answer for each time it was asked.
  const std::string answer = call("qlm_seats_refresh", {{"rabbets", {" A ", "A", "zz", "", " \u3000"}}});
  EXPECT_EQ(answer,
            R"(ok [{"rabbet":"A","snum":"SN-A","notes":"7","seats":{"1":{"state":0,"extime":"","utime":0},)"
            R"("10":{"state":2,"extime":"","utime":0},"2":{"state":1,"extime":"2027-01-02","utime":5}}},)"
            R"({"rabbet":"A","snum":"SN-A","notes":"7","seats":{"1":{"state":0,"extime":"","utime":0},)"
            R"("10":{"state":2,"extime":"","utime":0},"2":{"state":1,"extime":"2027-01-02","utime":5}}},)"
            R"({"rabbet":"zz","snum":"","notes":"","seats":{},)"
            R"("error":"QLM|NOT_FOUND|该盒子不在当前Quilmark账号下（或未开通授权）"}])");
  const json log = requests();
  // Two pages (the vendor counts three elements, one readable), then one lookup for each id not left.
  ASSERT_EQ(kinds(log), (std::vector<std::string>{"list", "list", "list", "list"}));
  EXPECT_EQ(pair_of(log[1], "page"), "2");
  // The first A uses up the listed box, so the second A is looked up on its own, just like the
  // unlisted zz.
  EXPECT_EQ(pair_of(log[2], "rabbet"), "A");
  EXPECT_EQ(pair_of(log[2], "page"), "1");
  EXPECT_EQ(pair_of(log[2], "limit"), "20");
  EXPECT_EQ(pair_of(log[3], "rabbet"), "zz");
  EXPECT_NE(sql_text("SELECT last_sync_at FROM qlm_account"), "2000-01-01 00:00:00");

}

TEST_F(QlmRenewal, SeatRefreshSignsInAheadAndOnceOn3030) {
  // With this stime the refresh signs in before it lists anything, without waiting for a 3030.
  user("alice", "pw", {{"stime", "1800"}});
  ok("qlm_account_login", {{"uname", "alice"}, {"pwd", "pw"}});
  requests();
  account({{"boxes", json::array()}});
  EXPECT_EQ(call("qlm_seats_refresh", {{"rabbets", json::array()}}), "ok []");
  EXPECT_EQ(kinds(requests()), (std::vector<std::string>{"login", "get_user_att", "list"}));

  // With the longer stime the refresh goes straight to the listing, so a sign-in seen below was
  // caused by the vendor's reply.
  user("alice", "pw", {{"stime", 86400}});
  ok("qlm_account_login", {{"uname", "alice"}, {"pwd", "pw"}});
  requests();
  account({{"expireTokens", true}});
  EXPECT_EQ(call("qlm_seats_refresh", {{"rabbets", {"x"}}}).rfind("ok [{\"rabbet\":\"x\"", 0), 0u);
  // The refused listing, the new sign-in and its account query, the listing again, then the lookup
  // for x.
  EXPECT_EQ(kinds(requests()), (std::vector<std::string>{"list", "login", "get_user_att", "list", "list"}));
  // A second 3030 right after the new sign-in is returned as the error, so the retry cannot loop.
  account({{"always3030", true}});
  EXPECT_EQ(call("qlm_seats_refresh", {{"rabbets", json::array()}}), "error QLM|3030|登录已失效");
  EXPECT_EQ(kinds(requests()), (std::vector<std::string>{"list", "login", "get_user_att", "list"}));
}

TEST_F(QlmRenewal, OrdersAreCleanedPricedAndQueried) {
  // The package "bad" is not on offer, yet an order for it below fails on its price: ordering
  // finds packages whatever their state.
  account({{"packages", {package("p1", "12.50"), package("bad", "12.5x", "0")}},
           {"orderData", {{"cash_pay", "12.30"}}}});
  // b keeps 3 from its first entry and gains 4 from its last, while a keeps both "07" and "7"
  // because seats are compared as text. That makes 4 seats on 2 hosts, and 4 x 12.50 = 50.00.
  const json targets = {{{"rabbet", " b "}, {"seats", {" 3", "3", "65", "0", "x"}}},
                        {{"rabbet", "a"}, {"seats", {"07", "7"}}},
                        {{"rabbet", "b"}, {"seats", {"4"}}}};
  const std::string answer = call("qlm_order_create", {{"targets", targets}, {"packageId", "p1"}});
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  const json order = json::parse(answer.substr(3));
  const std::string oid = order["oid"];
  EXPECT_EQ(answer, "ok {\"oid\":\"" + oid + "\",\"qrcode\":\"https://pay.example/" + oid +
                        R"(","cashPay":12.3,"paytype":"zfb","seatCount":4,"hostCount":2,"packageName":"Pp1","money":"50.00"})");
  const json log = requests();
  // The packages are fetched before the order is placed, so the price comes from the vendor and
  // not from the caller.
  ASSERT_EQ(kinds(log), (std::vector<std::string>{"get_package", "get_order_v2"}));
  // The boxes travel as JSON text with sorted keys, so a precedes b although b was given first.
  EXPECT_EQ(log[1]["data"]["rabbet"], R"({"a":["07","7"],"b":["3","4"]})");
  EXPECT_EQ(log[1]["data"]["package"], "p1");
  EXPECT_EQ(log[1]["data"]["money"], "50.00");
  EXPECT_EQ(log[1]["data"]["paytype"], "zfb");

  EXPECT_EQ(call("qlm_order_query", {{"id", oid}}),
            "ok {\"id\":\"" + oid + R"(","state":"0","price":"50.00","utime":"0","rabbet":"{\"a\":[\"07\",\"7\"],\"b\":[\"3\",\"4\"]}",)"
            R"("pinfo":"{\"package\":\"p1\"}"})");
  // The null cash_pay set here stays in force until the last check of this test.
  account({{"orders", {{oid, {{"id", oid}, {"state", 1}}}}}, {"orderData", {{"cash_pay", nullptr}}}});
  EXPECT_EQ(ok("qlm_order_query", {{"id", oid}})["state"], "1");
  requests();

  struct Refusal {
    json targets;
    std::string package_id;
    std::string answer;
    std::vector<std::string> sent;
  };
  // An empty request list means the order was refused before anything was sent. No seats at all
  // gives NO_SEAT, while seats that all fail the clean-up give BAD_SEAT. The package id is matched
  // untrimmed, so " p1" is not found.
  const std::vector<Refusal> refusals = {
      {json::array(), "p1", "error QLM|NO_SEAT|请先选择要续费的坑位", {}},
      {{{{"rabbet", "a"}, {"seats", json::array()}}}, "p1", "error QLM|NO_SEAT|请先选择要续费的坑位", {}},
      {{{{"rabbet", " "}, {"seats", {"1"}}}}, "p1", "error QLM|BAD_SEAT|所选坑位无效，请刷新坑位列表后重试", {}},
      {{{{"rabbet", "a"}, {"seats", {"0", "x"}}}}, "p1", "error QLM|BAD_SEAT|所选坑位无效，请刷新坑位列表后重试", {}},
      {{{{"rabbet", "a"}, {"seats", {"1"}}}}, " \u3000", "error QLM|3001|请先选择套餐", {}},
      {{{{"rabbet", "a"}, {"seats", {"1"}}}}, " p1", "error QLM|60001|套餐已失效，请刷新后重试", {"get_package"}},
      {{{{"rabbet", "a"}, {"seats", {"1"}}}}, "bad", "error QLM|60001|套餐价格异常: 12.5x", {"get_package"}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.answer);
    EXPECT_EQ(call("qlm_order_create", {{"targets", r.targets}, {"packageId", r.package_id}}), r.answer);
    EXPECT_EQ(kinds(requests()), r.sent);
  }
  // A missing seats member is an argument error, unlike the empty list above, and so is a seat
  // given as a number.
  const std::string missing = call("qlm_order_create", {{"targets", {{{"rabbet", "a"}}}}, {"packageId", "p1"}});
  EXPECT_NE(missing.find("missing field `seats`"), std::string::npos) << missing;
  const std::string not_text = call("qlm_order_create", {{"targets", {{{"rabbet", "a"}, {"seats", {1}}}}}, {"packageId", "p1"}});
  EXPECT_EQ(not_text.rfind("error ", 0), 0u);
  EXPECT_TRUE(requests().empty());

  // cash_pay null gives 0.
  EXPECT_EQ(ok("qlm_order_create", {{"targets", {{{"rabbet", "a"}, {"seats", {"1"}}}}}, {"packageId", "p1"}})["cashPay"], 0);
}

}  // namespace
}  // namespace vornale
