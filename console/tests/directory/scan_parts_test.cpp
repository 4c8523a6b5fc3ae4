// The box scan's pure parts: the range text, its host list and the reading of a box's answer.
#include "commands/discovery/box_info_reply.hpp"
#include "commands/discovery/scan_range.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(ScanRange, TextsAndHostLists) {
  struct Case {
    const char* cidr;
    const char* error;  // or null
    std::size_t count;
    // Read only when the count is above 0.
    std::uint32_t first, last;
  };
  const Case cases[] = {
      {"192.168.1.0/24", nullptr, 254, ip(192, 168, 1, 1), ip(192, 168, 1, 254)},
      {"192.168.1.77/24", nullptr, 254, ip(192, 168, 1, 1), ip(192, 168, 1, 254)},
      {"192.168.1.77/+24", nullptr, 254, ip(192, 168, 1, 1), ip(192, 168, 1, 254)},
      {"192.168.0.0/16", nullptr, 65534, ip(192, 168, 0, 1), ip(192, 168, 255, 254)},
      {"10.0.0.5/30", nullptr, 2, ip(10, 0, 0, 5), ip(10, 0, 0, 6)},
      {"192.168.1.0/31", nullptr, 0, 0, 0},
      {"192.168.1.5/32", nullptr, 0, 0, 0},
      {"127.0.0.0/024", nullptr, 254, ip(127, 0, 0, 1), ip(127, 0, 0, 254)},
      {"192.168.1.0", SCAN_CIDR_FORMAT_TEXT, 0, 0, 0},
      {" 192.168.1.0/24", SCAN_INVALID_BASE_TEXT, 0, 0, 0},
      {"192.168.01.0/24", SCAN_INVALID_BASE_TEXT, 0, 0, 0},
      {"192.168.1/24", SCAN_INVALID_BASE_TEXT, 0, 0, 0},
      {"192.168.1.256/24", SCAN_INVALID_BASE_TEXT, 0, 0, 0},
      {"box.local/24", SCAN_INVALID_BASE_TEXT, 0, 0, 0},
      {"10.0.0.0/ 24", SCAN_INVALID_PREFIX_TEXT, 0, 0, 0},
      {"10.0.0.0/", SCAN_INVALID_PREFIX_TEXT, 0, 0, 0},
      {"10.0.0.0/+", SCAN_INVALID_PREFIX_TEXT, 0, 0, 0},
      {"10.0.0.0/-1", SCAN_INVALID_PREFIX_TEXT, 0, 0, 0},
      {"10.0.0.0/24/1", SCAN_INVALID_PREFIX_TEXT, 0, 0, 0},
      {"10.0.0.0/256", SCAN_INVALID_PREFIX_TEXT, 0, 0, 0},
      {"10.0.0.0/33", SCAN_PREFIX_RANGE_TEXT, 0, 0, 0},
      {"10.0.0.0/255", SCAN_PREFIX_RANGE_TEXT, 0, 0, 0},
      {"10.0.0.0/15", SCAN_SCOPE_TOO_LARGE_TEXT, 0, 0, 0},
      {"10.0.0.0/0", SCAN_SCOPE_TOO_LARGE_TEXT, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto hosts = scan_targets(c.cidr);
    if (c.error) {
      ASSERT_FALSE(hosts.ok());
      EXPECT_EQ(hosts.error(), c.error);
      continue;
    }
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    ASSERT_EQ(hosts->size(), c.count);
    // front() and back() are undefined on an empty vector, so the /31 and /32 rows stop here.
    if (c.count == 0) continue;
    EXPECT_EQ(hosts->front(), c.first);
    EXPECT_EQ(hosts->back(), c.last);
    EXPECT_TRUE(std::is_sorted(hosts->begin(), hosts->end()));
  }
  EXPECT_EQ(ipv4_text(ip(10, 0, 0, 100)), "10.0.0.100");
}

TEST(BoxInfoReply, WhichAnswersAreBoxes) {
  const std::string full =
      R"({"code":200,"data":{"device_id":"D1","model":"M","version":"V","hwaddr":"aa","cpuload":"0.5","cputemp":41,)"
      R"("memtotal":"8G","memuse":null,"mmctotal":"64G","mmcuse":"1G","extra":[1]}})";
  // White space around the JSON is accepted; the "trailing text" row below shows that other text
  // after it is not.
  auto box = read_box_info(ip(127, 0, 0, 3), 9082, 200, "\n " + full + " \n");
  ASSERT_TRUE(box.has_value());
  // Address and port come from the arguments, not from the body. The unknown "extra" is dropped,
  // and a null memuse stays null.
  EXPECT_EQ(box->json.dump(),
            R"({"ip":"127.0.0.3","port":9082,"device_id":"D1","model":"M","version":"V","hwaddr":"aa","cpuload":"0.5",)"
            R"("cputemp":41,"memtotal":"8G","memuse":null,"mmctotal":"64G","mmcuse":"1G"})");
  // The other spelling of the id is answered as device_id, and code 0 passes like 200. Absent
  // fields differ: model, version, hwaddr and cpuload become empty text, while cputemp and the
  // memory and storage fields become null.
  auto camel = read_box_info(ip(127, 0, 0, 80), 9082, 200, R"({"code":0,"data":{"deviceId":"D80"}})");
  ASSERT_TRUE(camel.has_value());
  EXPECT_EQ(camel->json.dump(),
            R"({"ip":"127.0.0.80","port":9082,"device_id":"D80","model":"","version":"","hwaddr":"","cpuload":"",)"
            R"("cputemp":null,"memtotal":null,"memuse":null,"mmctotal":null,"mmcuse":null})");

  struct Case {
    const char* name;
    long status;
    std::string body;
    bool found;
  };
  // 4294967496 is 2^32 + 200, which would turn into an accepted 200 if it were cut to 32 bits.
  // Both id spellings may appear together only with one value. In the last row the model alone has
  // BOX_INFO_BODY_MAX characters, so the body around it exceeds the cap although its JSON is
  // valid.
  const Case cases[] = {
      {"no code", 200, R"({"data":{"device_id":"D"}})", true},
      {"both id keys with one value", 200, R"({"data":{"device_id":"D","deviceId":"D"}})", true},
      {"both id keys disagree", 200, R"({"data":{"device_id":"D","deviceId":"E"}})", false},
      {"code 500", 200, R"({"code":500,"data":{"device_id":"D"}})", false},
      {"code as text", 200, R"({"code":"200","data":{"device_id":"D"}})", false},
      {"code beyond i32", 200, R"({"code":4294967496,"data":{"device_id":"D"}})", false},
      {"empty device id", 200, R"({"code":200,"data":{"device_id":""}})", false},
      {"no data", 200, R"({"code":200})", false},
      {"null data", 200, R"({"code":200,"data":null})", false},
      {"cputemp fraction", 200, R"({"data":{"device_id":"D","cputemp":41.5}})", false},
      {"cpuload number", 200, R"({"data":{"device_id":"D","cpuload":3}})", false},
      {"duplicate key", 200, R"({"data":{"device_id":"D"},"data":{"device_id":"D"}})", false},
      {"trailing text", 200, R"({"data":{"device_id":"D"}} x)", false},
      {"HTML", 200, "<html><body>router</body></html>", false},
      {"404", 404, R"({"data":{"device_id":"D"}})", false},
      {"204 empty", 204, "", false},
      {"over the cap", 200, R"({"data":{"device_id":"D","model":")" + std::string(BOX_INFO_BODY_MAX, 'x') + "\"}}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only found or not found is compared; a rejected answer carries no reason.
    EXPECT_EQ(read_box_info(ip(10, 0, 0, 1), 1, c.status, c.body).has_value(), c.found);
  }
}

TEST(BoxInfoReply, FoundBoxesComeBackByAddress) {
  std::vector<ScannedBox> boxes;
  for (const auto a : {ip(10, 0, 0, 20), ip(10, 0, 0, 3), ip(10, 0, 0, 100), ip(10, 0, 0, 3)}) {
    // Dereferenced unchecked because this body, without a code, is one the table above expects to
    // be accepted.
    boxes.push_back(*read_box_info(a, 1, 200, R"({"data":{"device_id":"D"}})"));
  }
  std::string order;
  for (const auto& b : scanned_boxes_json(boxes)) order += b["ip"].get<std::string>() + " ";
  EXPECT_EQ(order, "10.0.0.3 10.0.0.3 10.0.0.20 10.0.0.100 ");
  // No boxes must give an empty array; a default-made JSON value would print null.
  EXPECT_EQ(scanned_boxes_json({}).dump(), "[]");
}

}  // namespace
}  // namespace vornale
