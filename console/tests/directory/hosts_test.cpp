/*
 * Drives the host commands as the window would, with JSON text in and "ok ..." or "error ..." text
 * out, and compares the answers literally. The fixture gives each test a fresh database, so rows
 * never carry over between tests. Bad input is refused in two stages: reading the arguments gives
 * "invalid args" errors, and the checks on a well-formed record give the short ones such as
 * "invalid port: 0".
 */
#include "commands/hosts/host_records.hpp"
#include "directory/directory_harness.hpp"

namespace vornale {
namespace {

using test::DirectoryTest;

class Hosts : public DirectoryTest {};

TEST_F(Hosts, PortPlanRowsAndArguments) {
  EXPECT_EQ(call("calc_host_ports", R"({"index":1})"),
            R"(ok [{"label":"ADB","containerPort":"5555/tcp","hostPort":"30000"},)"
            R"({"label":"API","containerPort":"9082/tcp","hostPort":"30001"},)"
            R"({"label":"RPA","containerPort":"9083/tcp","hostPort":"30002"},)"
            R"({"label":"投屏 TCP","containerPort":"10000/tcp","hostPort":"30003"},)"
            R"({"label":"控制 UDP","containerPort":"10001/udp","hostPort":"30004"},)"
            R"({"label":"摄像头 TCP","containerPort":"10006/tcp","hostPort":"30005"},)"
            R"({"label":"摄像头 UDP","containerPort":"10007/udp","hostPort":"30006"},)"
            R"({"label":"WebRTC TCP","containerPort":"10008/tcp","hostPort":"30007"},)"
            R"({"label":"WebRTC UDP","containerPort":"10008/udp","hostPort":"30008"}])");
  // An explicit null counts as an absent option.
  EXPECT_EQ(call("calc_host_ports", R"({"index":1,"withDirect":null})"), call("calc_host_ports", R"({"index":1})"));

  // substr(3) drops the leading "ok " so that the rest parses as JSON.
  const Json direct = Json::parse(call("calc_host_ports", R"({"index":1,"withDirect":true})").substr(3));
  ASSERT_EQ(direct.size(), 11u);
  // Json sorts object keys, so containerPort comes first here although the answers above put label
  // first. The two direct ports sit at offsets 40 and 41 of the block, not right after the first
  // nine.
  EXPECT_EQ(direct[9].dump(), R"({"containerPort":"27183/tcp","hostPort":"30040","label":"直连视频"})");
  EXPECT_EQ(direct[10].dump(), R"({"containerPort":"27184/tcp","hostPort":"30041","label":"直连控制"})");

  struct Case {
    const char* body;
    const char* adb_port;
  };
  // The first port is 30000 + (index - 1) * 100: index 0 gives 29900 and -300 gives 30000 - 30100
  // = -100. Results are not limited to valid port numbers.
  for (const Case& c : {Case{R"({"index":0})", "29900"}, Case{R"({"index":-300})", "-100"},
                        Case{R"({"index":2,"withDirect":false})", "30100"},
                        // Beyond the 64-bit range the port text is still the exact sum.
                        Case{R"({"index":9223372036854775807})", "922337203685477610600"},
                        Case{R"({"index":-9223372036854775808})", "-922337203685477550900"}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Json::parse(call("calc_host_ports", c.body).substr(3))[0]["hostPort"], c.adb_port);
  }
  const Json top = Json::parse(call("calc_host_ports", R"({"index":-9223372036854775808,"withDirect":true})").substr(3));
  // Offset 41 added to the block's start: -922337203685477550900 + 41.
  EXPECT_EQ(top[10]["hostPort"], "-922337203685477550859");

  // The index must be written as an integer: 1e2 is refused although its value is whole, and
  // 9223372036854775808 is one past the largest i64. withDirect takes a boolean, not 1.
  for (const char* body : {R"({"index":1.5})", R"({"index":"1"})", R"({"index":1e2})", R"({"index":9223372036854775808})",
                           R"({})", R"({"index":1,"withDirect":1})"}) {
    SCOPED_TRACE(body);
    const std::string answer = call("calc_host_ports", body);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(answer.rfind("error invalid args `", 0), 0u) << answer;
  }
  EXPECT_EQ(call("calc_host_ports", R"({"index":1.5})"),
            "error invalid args `index` for command `calc_host_ports`: invalid type: floating point `1.5`, expected i64");
}

TEST_F(Hosts, UpsertChecksInOrderBeforeTheDatabase) {
  struct Case {
    const char* host;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"id":"  ","name":"","ip":"x","port":0})", "error id is required"},
      {R"({"id":"h1","name":" \u3000","ip":"x","port":0})", "error name is required"},
      {R"({"id":"h1","name":"n","ip":" 192.168.1.300 ","port":0})", "error invalid ip: 192.168.1.300"},
      {R"({"id":"h1","name":"n","ip":"192.168.01.2","port":1})", "error invalid ip: 192.168.01.2"},
      {R"({"id":"h1","name":"n","ip":"box.local","port":1})", "error invalid ip: box.local"},
      {R"({"id":"h1","name":"n","ip":"fe80::1%eth0","port":1})", "error invalid ip: fe80::1%eth0"},
      {R"({"id":"h1","name":"n","ip":"[::1]","port":1})", "error invalid ip: [::1]"},
      {R"({"id":"h1","name":"n","ip":"10.0.0.2","port":0})", "error invalid port: 0"},
      {R"({"id":"h1","name":"n","ip":"10.0.0.2","port":-1})", "error invalid port: -1"},
      {R"({"id":"h1","name":"n","ip":"10.0.0.2","port":65536})", "error invalid port: 65536"},
      {R"({"id":"h1","name":"n","ip":"fe80::1","port":1})", "ok null"},
      {R"({"id":"h2","name":"n","ip":"::ffff:10.0.0.2","port":65535})", "ok null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(call("upsert_host", std::string(R"({"host":)") + c.host + "}"), c.answer);
  }
  // inet_pton reads up to a NUL byte; the check must not stop there.
  using namespace std::string_literals;
  // The s suffix keeps the NUL and the x in the expected text; a plain literal would end at
  // 1.2.3.4.
  EXPECT_EQ(call("upsert_host", R"({"host":{"id":"h3","name":"n","ip":"1.2.3.4\u0000x","port":1}})"),
            "error invalid ip: 1.2.3.4\0x"s);
  // Only refused rows contain 192.168, so finding it would mean that one of them had been stored.
  EXPECT_EQ(call("list_hosts").find("192.168"), std::string::npos);
}

TEST_F(Hosts, RecordsKeepWhatWasSentAndDeviceIdRules) {
  ASSERT_EQ(call("upsert_host", R"({"host":{"id":"a","name":"Box A","ip":" 10.0.0.3 ","port":8000,"deviceId":"D1","extra":1}})"),
            "ok null");
  // A record may also be an array in field order: id, name, ip, port and an optional deviceId.
  ASSERT_EQ(call("upsert_host", R"({"host":["b","Box B","10.0.0.4",9000]})"), "ok null");
  // The ip keeps its spaces, as trimming serves only the check. The unknown field extra is
  // dropped, and a box without a deviceId is listed without that key.
  EXPECT_EQ(call("list_hosts"), R"(ok [{"id":"a","name":"Box A","ip":" 10.0.0.3 ","port":8000,"deviceId":"D1"},)"
                                R"({"id":"b","name":"Box B","ip":"10.0.0.4","port":9000}])");

  // deviceId null keeps the stored one; "" replaces it; an update keeps the box's place.
  ASSERT_EQ(call("upsert_host", R"({"host":{"id":"a","name":"A2","ip":"10.0.0.9","port":1,"deviceId":null}})"), "ok null");
  EXPECT_EQ(Json::parse(call("list_hosts").substr(3))[0].dump(),
            R"({"deviceId":"D1","id":"a","ip":"10.0.0.9","name":"A2","port":1})");
  ASSERT_EQ(call("upsert_host", R"({"host":{"id":"a","name":"A2","ip":"10.0.0.9","port":1,"deviceId":""}})"), "ok null");
  EXPECT_EQ(Json::parse(call("list_hosts").substr(3))[0]["deviceId"], "");

  // Deleting an unknown id succeeds and changes nothing.
  EXPECT_EQ(call("delete_host", R"({"id":"nope"})"), "ok null");
  EXPECT_EQ(call("delete_host", R"({"id":"a"})"), "ok null");
  EXPECT_EQ(call("list_hosts"), R"(ok [{"id":"b","name":"Box B","ip":"10.0.0.4","port":9000}])");

  // Strict record reading.
  for (const char* host : {R"({"id":"a","name":"n","ip":"10.0.0.1","port":"80"})",
                           R"({"id":"a","name":"n","ip":"10.0.0.1","port":80.0})",
                           R"({"id":"a","name":"n","ip":"10.0.0.1","port":18446744073709551615})",
                           R"({"id":"a","name":"n","ip":"10.0.0.1","port":80,"deviceId":5})",
                           R"({"id":"a","id":"b","name":"n","ip":"10.0.0.1","port":80})", R"(["a","n","10.0.0.1"])",
                           R"(["a","n","10.0.0.1",80,null,6])", R"("a")"}) {
    SCOPED_TRACE(host);
    const std::string answer = call("upsert_host", std::string(R"({"host":)") + host + "}");
    // These fail while the record is read, before the range check: 80.0 is not an integer token,
    // and a repeated id key is an error instead of the last one winning. By contrast, 65536 reads
    // well and is refused later as "invalid port".
    EXPECT_EQ(answer.rfind("error invalid args `host` for command `upsert_host`: ", 0), 0u) << answer;
  }
  // The text says 5 elements although four were accepted above, because it counts the optional
  // deviceId.
  EXPECT_EQ(call("upsert_host", R"({"host":["a","n","10.0.0.1"]})"),
            "error invalid args `host` for command `upsert_host`: invalid length 3, expected struct HostConfig with 5 "
            "elements");
}

}  // namespace
}  // namespace vornale
