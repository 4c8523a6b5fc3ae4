// The Android image list against the simulator's vendor host: what is asked, the catalogue filtered and
// ordered, and each failure text.
#include "directory/directory_sim.hpp"

#include <cctype>
#include <cstdlib>

namespace vornale {
namespace {

using nlohmann::json;

// The same text keys the simulator's route settings in route() and TearDown(). The request log
// reports it in two pieces, path and query.
constexpr const char* ROUTE = "/api/api.php?type=get_mirror_list2";

// Each test gets the simulator's vendor address through the environment, then shapes one route's
// reply and calls the command. SetUp() sets the variable anew every time, so the dead address that
// FailureTexts leaves behind does not reach a later test of this fixture.
class MirrorList : public test::DirectorySim {
 protected:
  void SetUp() override {
    test::DirectorySim::SetUp();
    // A skip raised in the base SetUp() returns only from that function; without this check the
    // lines below would still run and use sim_.
    if (IsSkipped()) return;
    vendor_ = sim_->call("POST", "/vendor");
    ASSERT_TRUE(vendor_.contains("httpBase")) << vendor_.dump();
    ::setenv("VORNALE_VENDOR_HTTP_BASE", vendor_["httpBase"].get<std::string>().c_str(), 1);
    // Empties the request log, so that a count of one in a test means one request made by that
    // test.
    sim_->call("DELETE", "/vendor/requests");
  }
  void TearDown() override {
    // TearDown() also runs after a skipped SetUp(), when sim_ may be null.
    if (sim_) sim_->call("POST", "/vendor/routes", {{"route", ROUTE}});
  }
  // Takes the knobs by value, so adding the route leaves the caller's copy as it was. A reply
  // without "ok" counts as a failure, but the assertion only leaves this helper and the test body
  // goes on.
  void route(json knobs) {
    knobs["route"] = ROUTE;
    ASSERT_EQ(sim_->call("POST", "/vendor/routes", knobs).value("ok", false), true);
  }
  std::string list(const std::string& args = "{}") { return call("list_android_mirrors", args); }
  json vendor_;
};

// State "1" lets the image through the state filter, and the equal default sort leaves the order
// to the other keys.
json image(const std::string& id, const std::string& name, const std::string& ttype, const std::string& os_ver,
           json sort = 0) {
  return {{"id", id}, {"name", name}, {"ttype", ttype}, {"os_ver", os_ver}, {"state", "1"}, {"sort", sort}};
}

// An answer that is not "ok " becomes one bracketed element, so a comparison with the expected ids
// fails and prints the error text instead of throwing in the parser.
std::vector<std::string> ids_of(const std::string& answer) {
  std::vector<std::string> ids;
  if (answer.rfind("ok ", 0) != 0) return {"<" + answer + ">"};
  for (const auto& m : json::parse(answer.substr(3))) ids.push_back(m["id"].get<std::string>());
  return ids;
}

// The body differs from the expected answer in three places: sort "+12" becomes the number 12,
// "extra" is dropped, and is_test turns from false to true because the name contains ".test".
// Comparing the whole text also pins the key order.
TEST_F(MirrorList, AsksOnceWithItsUserAgentAndKeepsTheVendorsShape) {
  json full = {{"id", "9"},         {"spid", "s"},         {"type", "t"},     {"name", "A-v1.test"}, {"url", "u"},
               {"sort", "+12"},     {"state", "1"},        {"ttype", "P1"},   {"os_ver", "and13"},  {"udesc", "d"},
               {"sys_ver", "13"},   {"ttype2", {"q1", "c1"}}, {"sys_ver_des", "x"}, {"is_test", false},
               {"extra", {1, 2}}};
  route({{"body", {{"code", 200}, {"msg", "ok"}, {"data", {full}}}}});
  EXPECT_EQ(list(),
            R"(ok [{"id":"9","spid":"s","type":"t","name":"A-v1.test","url":"u","sort":12,"state":"1","ttype":"P1",)"
            R"("os_ver":"and13","udesc":"d","sys_ver":"13","ttype2":["q1","c1"],"sys_ver_des":"x","is_test":true}])");
  const json log = sim_->call("GET", "/vendor/requests");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/api.php");
  EXPECT_EQ(log[0]["query"], "?type=get_mirror_list2");
  // A placeholder that no real header would equal, so a missing header shows up in the failure
  // message.
  std::string agent = "<none>";
  for (const auto& h : log[0]["headers"]) {
    std::string name = h[0];
    // Header names are case-insensitive. The cast matters because std::tolower is undefined for
    // negative char values.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "user-agent") agent = h[1];
  }
  EXPECT_EQ(agent, "vornale-console");
}

TEST_F(MirrorList, FiltersAndOrdersByEverySortKey) {
  // Each group shares the keys above the one it tests. Android version decides first, so os12 with
  // name version 9.9.9 still follows os13 with 1.0. Name versions compare as numbers, 2.10.3 above
  // 2.9.9, and a longer one wins after an equal start. Then come the v3 suffix over v2, the type
  // (p, q, x; c3 before q2), the higher sort and the higher id.
  json data = json::array({
      image("os12", "X-9.9.9", "p1", "and12"),
      image("os13", "X-1.0", "p1", "And13"),
      image("os-junk", "X-99", "p1", "android14"),  // not an Android version number: counts 0
      image("v2.10", "X_v2.10.3", "p1", "13"),
      image("v2.9", "X-V2.9.9", "p1", "13"),
      image("v2.10.0.1", "X-2.10.3.1", "p1", "13"),
      image("suffix-v2", "Y-1", "c1_v2", "11"),
      image("suffix-v3", "Y-1", "c1_v3", "11"),
      image("letter-q", "Z-1", "q9", "10"),
      image("letter-p", "Z-1", "P9", "10"),
      image("letter-x", "Z-1", "x0", "10"),
      image("bytes-q2", "W-1", "q2", "9"),
      image("bytes-c3", "W-1", "c3", "9"),
      image("sort-1", "S-1", "x", "8", "1"),
      image("sort-5", "S-1", "x", "8", 5),
      image("sort-big", "S-1", "x", "8", 18446744073709551615ULL),  // above the signed range: 0
      image("id-a", "T-1", "x", "7"),
      image("id-b", "T-1", "x", "7"),
  });
  // Would rank among the Android 13 images if its state let it through; its absence from the
  // expected ids is the check.
  json off = image("off", "X-1", "p1", "13");
  off["state"] = "0";
  data.push_back(off);
  // The code is text here and a number in the other tests; both forms of 200 are accepted.
  route({{"body", {{"code", "200"}, {"data", data}}}});
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{"v2.10.0.1", "v2.10", "v2.9", "os13", "os12", "suffix-v3",
                                                      "suffix-v2", "letter-p", "letter-q", "letter-x", "bytes-c3",
                                                      "bytes-q2", "sort-5", "sort-1", "sort-big", "id-b", "id-a",
                                                      "os-junk"}));
}

TEST_F(MirrorList, DeviceTypeVersionAndTestImagesNarrowTheList) {
  // The three images separate the filters: a matches by ttype despite its upper case, b only
  // through ttype2, and c by neither. The is_test values of b and c contradict their names.
  json a = image("a", "A-1", "P1_V3", "and13");
  json b = image("b", "B-1.TEST", "x", "and13");
  b["ttype2"] = {"p1_v3"};
  b["is_test"] = false;
  json c = image("c", "C-1", "p2", "and12");
  c["is_test"] = true;
  route({{"body", {{"code", 200}, {"data", {a, b, c}}}}});
  // b's name version [1, 0] beats a's [1].
  EXPECT_EQ(ids_of(list(R"({"deviceType":" p1_v3 ","osVer":"and13"})")), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids_of(list(R"({"deviceType":"p1_v3","includeTest":false})")), (std::vector<std::string>{"a"}));
  // Unlike the device type, the Android version is compared with its case: "AND12" does not find
  // c's "and12".
  EXPECT_EQ(ids_of(list(R"({"osVer":"AND12"})")), (std::vector<std::string>{}));
  // An ideographic space trims to nothing, and a blank or null filter value filters nothing, so
  // all three images come back.
  EXPECT_EQ(ids_of(list(R"({"deviceType":"\u3000","osVer":"","includeTest":null})")),
            (std::vector<std::string>{"b", "a", "c"}));
  // is_test is recomputed from the name, whatever the vendor sent.
  const json all = json::parse(list().substr(3));
  EXPECT_EQ(all[0]["is_test"], true);
  EXPECT_EQ(all[2]["is_test"], false);
  // A wrongly typed argument is refused rather than treated as absent.
  EXPECT_EQ(list(R"({"includeTest":"no"})").rfind("error ", 0), 0u);
}

TEST_F(MirrorList, FailureTexts) {
  struct Case {
    json knobs;
    const char* answer;  // exact, or a prefix ending in ": "
  };
  // The code must be exactly 200, so "0200" fails where "200" passes. A msg that is not text is
  // printed as JSON, and a missing one as null. A repeated key or a field of the wrong type fails
  // the decoding of the whole list, not just of its image.
  const Case cases[] = {
      {{{"body", {{"code", "0200"}, {"msg", "bad"}}}}, "error mirror list returned: bad"},
      {{{"body", {{"code", 500}, {"msg", {{"why", "x"}}}}}}, R"(error mirror list returned: {"why":"x"})"},
      {{{"body", {{"code", 500}}}}, "error mirror list returned: null"},
      {{{"status", 503}, {"raw", "down"}}, "error mirror list http status: 503 Service Unavailable"},
      {{{"status", 599}, {"raw", "x"}}, "error mirror list http status: 599 <unknown status code>"},
      {{{"raw", "<html>"}}, "error decode mirror list failed: "},
      {{{"raw", R"({"code":200,"code":200})"}}, "error decode mirror list failed: "},
      {{{"body", {{"code", 200}, {"data", {{{"is_test", 1}}}}}}}, "error decode mirror list failed: "},
      {{{"body", {{"code", 200}, {"data", {{{"name", 5}}}}}}}, "error decode mirror list failed: "},
      {{{"reset", true}}, "error request mirror list failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    route(c.knobs);
    const std::string answer = list();
    const std::string want = c.answer;
    // The trailing space marks a prefix: what follows comes from the parser or the network layer,
    // so only the command's own words are compared.
    if (want.back() == ' ') EXPECT_EQ(answer.substr(0, want.size()), want) << answer;
    else EXPECT_EQ(answer, want);
  }
  // A vendor host that is not there.
  ::setenv("VORNALE_VENDOR_HTTP_BASE", ("http://127.0.0.1:" + std::to_string(testing::free_port())).c_str(), 1);
  // A refused connection gives the same prefix as the reset connection in the table.
  EXPECT_EQ(list().rfind("error request mirror list failed: ", 0), 0u);
}

}  // namespace
}  // namespace vornale
