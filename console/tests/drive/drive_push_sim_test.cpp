// Pushing drive files onto simulated instances: uploads to the instances' own API, installs by the box from the
// LAN file server, the job follow-up and the device check through the box's automation agent.
#include "commands/cloud_drive/lan_file_server.hpp"
#include "commands/cloud_drive/push_request.hpp"
#include "drive_fixture.hpp"
#include "lan_peer.hpp"
#include "setup/states/served_file_registry.hpp"
#include "setup/states/staged_uploads.hpp"
#include "support/base64.hpp"
#include "stream/sim_harness.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

const std::string APK = "SIMAPK package=com.example.probe versionCode=42 versionName=1.2.3\n" + std::string(70000, 'p');

class DrivePush : public test::DriveCommands {
 protected:
  static void SetUpTestSuite() {
    if (!testing::sim_available()) return;
    sim_ = new testing::Sim();
    if (!sim_->ok()) {
      delete sim_;
      sim_ = nullptr;
      return;
    }
    box_ = sim_->call("POST", "/boxes", Json{{"slots", 4}});
    for (int slot = 1; slot <= 3; ++slot) {
      instances_.push_back(sim_->add_instance(box_["ip"].get<std::string>(), slot, {{"name", "c" + std::to_string(slot)}}));
    }
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    instances_.clear();
  }
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << "simulator not available";
    DriveCommands::SetUp();
    ports_.release();
    lan_server_configure(LanServerConfig{"127.0.0.1", ports_.first, ports_.last});
    push_timing_configure(PushTiming{50ms, 600ms, 3s, 50ms});
    sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "reset"}});
  }

  static std::string ip() { return box_["ip"].get<std::string>(); }
  static Json device(int slot, const std::string& type = "V3") {
    const Json& inst = instances_[slot - 1];
    return {{"container", inst["name"]}, {"name", "Phone " + std::to_string(slot)}, {"hostIp", ip()},
            {"apiPort", std::to_string(inst["apiPort"].get<int>())}, {"androidType", type}, {"hostName", "box"},
            {"hostApiPort", std::to_string(box_["apiPort"].get<int>())}, {"hostId", "h1"}};
  }

  // A ready drive file with the given bytes.
  std::string add_file(const std::string& name, const std::string& category, const std::string& bytes) {
    const std::string id = "f-" + std::to_string(++files_);
    add({.id = id, .name = name, .category = category, .size = static_cast<std::int64_t>(bytes.size())});
    test::write_file(root() / column(id, "storage_path"), bytes);
    return id;
  }
  std::string add_package(const std::string& package = "com.example.probe") {
    const std::string id = add_file("probe.apk", "apk", APK);
    exec("INSERT INTO drive_apk_info(file_id, package_name, app_name, version_name, version_code) VALUES ('" + id +
         "', '" + package + "', 'Probe App', '1.2.3', '42')");
    return id;
  }

  // Starts the push; "ok <task id>" or "error <text>".
  std::string push(const Json& args) {
    Json body = args;
    body["onEvent"] = "__CHANNEL__:1";
    return test::dispatch_call(dispatcher_, &app_, "drive_push_files", body, events_);
  }
  // The task's push_done status, waiting for it.
  std::string done(const std::string& task, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const Json& m : events_->messages()) {
        if (m["type"] == "push_done" && m["taskId"] == task) return m["status"].get<std::string>();
      }
      std::this_thread::sleep_for(20ms);
    }
    return "no push_done";
  }
  std::string run(const Json& args) {
    const std::string started = push(args);
    if (started.rfind("ok ", 0) != 0) return started;
    task_ = Json::parse(started.substr(3)).get<std::string>();
    return done(task_);
  }
  Json task() { return ok("drive_get_push_task", {{"id", task_}}); }
  std::string shell(int slot, const std::string& cmd) {
    const Json r = sim_->call("POST", "/instances/" + instances_[slot - 1]["id"].get<std::string>() + "/shell", Json{{"cmd", cmd}});
    return r.is_object() ? r.value("stdout", "") : "";
  }

  static inline testing::Sim* sim_ = nullptr;
  static inline Json box_;
  static inline std::vector<Json> instances_;
  test::PortRun ports_{3};
  std::shared_ptr<test::RecordingTransport> events_ = std::make_shared<test::RecordingTransport>();
  std::string task_;
  int files_ = 0;
};

TEST_F(DrivePush, UploadsReachEveryInstanceByteForByte) {
  std::string big;
  for (std::size_t i = 0; i < 3 * 1024 * 1024 + 512 * 1024; ++i) big.push_back(static_cast<char>(i * 13 % 256));
  const std::string note = add_file("a b.txt", "document", "hello drive");
  const std::string large = add_file("big.bin", "other", big);
  EXPECT_EQ(run({{"fileIds", {note, large}}, {"devices", {device(1), device(2), device(3)}}, {"mode", "auto"}}), "finished");
  const Json t = task();
  EXPECT_EQ(t["total"], 6);
  EXPECT_EQ(t["success"], 6);
  ASSERT_EQ(t["items"].size(), 6u);
  for (const Json& item : t["items"]) {
    EXPECT_EQ(item["status"], "success");
    EXPECT_EQ(item["targetPath"], "/sdcard/upload");
    EXPECT_EQ(item["action"], "upload");
    EXPECT_EQ(item["transferred"], item["fileName"] == "big.bin" ? std::int64_t(big.size()) : 11);
  }
  for (int slot = 1; slot <= 3; ++slot) {
    EXPECT_EQ(shell(slot, "cat /sdcard/upload/big.bin | sha256sum"), sha256_hex(big) + "  -\n");
    EXPECT_EQ(shell(slot, "cat '/sdcard/upload/a b.txt'"), "hello drive");
  }
  std::map<std::string, std::vector<std::int64_t>> progress;
  for (const Json& m : events_->messages()) {
    if (m["type"] == "push_progress") progress[m["itemId"].get<std::string>()].push_back(m["transferred"].get<std::int64_t>());
  }
  EXPECT_EQ(progress.size(), 3u);  // the large file on each instance; the small one sends none
  for (const auto& [item, steps] : progress) {
    EXPECT_GE(steps.size(), 1u);
    EXPECT_LE(steps.size(), 3u);
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i] - steps[i - 1], 1 << 20);
  }
}

TEST_F(DrivePush, RequestsAreCheckedBeforeAnyRowIsWritten) {
  const std::string txt = add_file("t.txt", "document", "x");
  Json blank = device(1);
  blank["container"] = "c9";
  blank["apiPort"] = "   ";
  EXPECT_EQ(push({{"fileIds", {txt}}, {"devices", {device(2), blank}}, {"mode", "auto"}}), "error 设备 c9 的 API 地址无效");
  EXPECT_EQ(push({{"fileIds", {txt, txt}}, {"devices", {device(1)}}, {"mode", "auto"}}), "error 部分文件不存在或不可推送");
  EXPECT_EQ(push({{"fileIds", {txt}}, {"devices", {device(1)}}, {"mode", "install"}}), "error .txt 不是安装包,无法执行安装");
  EXPECT_EQ(push({{"fileIds", Json::array()}, {"devices", {device(1)}}, {"mode", "auto"}}), "error 请先选择要推送的文件");
  EXPECT_EQ(ok("drive_list_push_tasks")["total"], 0);
  // A device given as an array of its eight fields.
  const Json d = device(1);
  const Json as_array = {d["container"], d["name"], d["hostIp"], d["apiPort"], d["androidType"], d["hostName"], d["hostApiPort"], d["hostId"]};
  EXPECT_EQ(run({{"fileIds", {txt}}, {"devices", {as_array}}, {"mode", "album"}, {"targetDir", ""}}), "finished");
  EXPECT_EQ(task()["items"][0]["targetPath"], "");
  EXPECT_EQ(task()["items"][0]["action"], "album");
}

// A request that fails after its first rows leaves no task behind: no task shown running without a runner.
TEST_F(DrivePush, AFailedRequestLeavesNoRows) {
  const std::string id = add_file("t.txt", "document", "x");
  exec("CREATE TEMP TRIGGER refuse_c2 BEFORE INSERT ON drive_push_task_item WHEN NEW.device_container = 'c2' "
       "BEGIN SELECT RAISE(ABORT, 'no room for c2'); END");
  const std::string refused = push({{"fileIds", {id}}, {"devices", {device(1), device(2)}}, {"mode", "upload"}});
  exec("DROP TRIGGER refuse_c2");
  EXPECT_NE(refused.find("no room for c2"), std::string::npos) << refused;
  EXPECT_EQ(ok("drive_list_push_tasks")["total"], 0);
  auto lock = state_->store.lock();
  EXPECT_EQ(*sqlite::query_text((*lock)->db, "SELECT count(*) FROM drive_push_task_item"), "0");
}

TEST_F(DrivePush, OneFailedInstanceMakesThePushPartial) {
  const std::string id = add_file("p.txt", "document", "partly");
  const std::string inst = instances_[1]["id"];
  sim_->call("POST", "/instances/" + inst + "/routes", Json{{"path", "/upload"}, {"status", 500}});
  EXPECT_EQ(run({{"fileIds", {id}}, {"devices", {device(1), device(2)}}, {"mode", "upload"}}), "partial");
  sim_->call("POST", "/instances/" + inst + "/routes", Json{{"path", "/upload"}});
  const Json t = task();
  EXPECT_EQ(t["status"], "partial");
  EXPECT_EQ(t["success"], 1);
  EXPECT_EQ(t["failed"], 1);
  EXPECT_EQ(t["done"], 2);
  EXPECT_EQ(shell(1, "cat /sdcard/upload/p.txt"), "partly");
}

TEST_F(DrivePush, SixInstancesRunFiveAtOnce) {
  const std::string id = add_file("s.txt", "document", "six");
  const std::string inst = instances_[0]["id"];
  // Each upload waits at the instance until five have come: five at once go on together and the sixth comes once
  // one of them is answered. More at once would be seen open together; fewer would never make five.
  sim_->call("POST", "/instances/" + inst + "/routes", Json{{"path", "/upload"}, {"holdUntil", 5}});
  Json devices = Json::array();
  for (int i = 0; i < 6; ++i) {
    Json d = device(1);
    d["container"] = "lane" + std::to_string(i);  // six groups, all answered by one instance API
    devices.push_back(d);
  }
  const auto before = sim_->logs(inst, "api").size();
  EXPECT_EQ(run({{"fileIds", {id}}, {"devices", devices}, {"mode", "upload"}}), "finished");
  sim_->call("POST", "/instances/" + inst + "/routes", Json{{"path", "/upload"}});
  const Json logs = sim_->logs(inst, "api");
  ASSERT_EQ(logs.size() - before, 6u);
  int most_open = 0;
  for (std::size_t i = before; i < logs.size(); ++i) most_open = std::max(most_open, logs[i]["inflight"].get<int>());
  EXPECT_EQ(most_open, 5);
  EXPECT_EQ(task()["success"], 6);
}

TEST_F(DrivePush, AnInstallIsFetchedFromTheServerConfirmedAndChecked) {
  const std::string apk = add_package();
  EXPECT_EQ(run({{"fileIds", {apk}}, {"devices", {device(1)}}, {"mode", "auto"}}), "finished");
  const Json item = task()["items"][0];
  EXPECT_EQ(item["action"], "install");
  EXPECT_EQ(item["targetPath"], nullptr);
  EXPECT_EQ(item["note"], "宿主机已确认安装,设备核验通过:com.example.probe 1.2.3(42)");
  EXPECT_EQ(item["transferred"], std::int64_t(APK.size()));
  EXPECT_TRUE(item["providerTaskId"].is_string());
  const Json log = sim_->call("GET", "/boxes/" + ip() + "/install-log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/android/batchInstallApk");
  EXPECT_EQ(log[0]["body"]["containerNames"], Json::array({"c1"}));
  EXPECT_EQ(log[0]["body"]["grantPermissions"], true);
  EXPECT_EQ(log[0]["fetches"][0]["sha256"], sha256_hex(APK));
  const std::string url = log[0]["body"]["apkUrls"][0];
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(ports_.first) + "/", 0), 0u) << url;
  EXPECT_TRUE(url.ends_with(".apk"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(test::RawClient(ports_.first).connected());  // withdrawn once the job was followed

  // Any type but exactly "V3" goes through the V2 path.
  EXPECT_EQ(run({{"fileIds", {apk}}, {"devices", {device(2, "v3")}}, {"mode", "install"}}), "finished");
  EXPECT_EQ(sim_->call("GET", "/boxes/" + ip() + "/install-log")[1]["path"], "/androidV2/batchInstallApk");
}

TEST_F(DrivePush, UnclearJobsAreSettledByTheDeviceCheck) {
  const std::string apk = add_package();
  shell(3, "printf 'SIMAPK package=com.example.probe versionCode=42 versionName=1.2.3\\n' > /data/local/tmp/p.apk && pm install /data/local/tmp/p.apk");
  // The box answers 502 and installs nothing; the instance already holds the package.
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "fault"}, {"path", "/android/batchInstallApk"}, {"status", 502}});
  EXPECT_EQ(run({{"fileIds", {apk}}, {"devices", {device(3)}}, {"mode", "install"}}), "finished");
  EXPECT_EQ(task()["items"][0]["note"],
            "设备上已检测到 com.example.probe 1.2.3(42);宿主机未回报结果(安装提交返回 HTTP 502，结果待核实)");
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "fault"}, {"path", "/android/batchInstallApk"}});

  // Done on paper without a verdict: settled after the settling time; the package is on no instance.
  const std::string other = add_package("com.example.absent");
  const Json stuck = {{"status", "running"}, {"processed", 1}, {"total", 1}};
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "script"}, {"steps", {stuck}}});
  EXPECT_EQ(run({{"fileIds", {other}}, {"devices", {device(2)}}, {"mode", "install"}}), "failed");
  EXPECT_EQ(task()["items"][0]["error"],
            "未确认安装结果:宿主机没回报该设备的结果,设备上也没查到该包(可重试)。宿主机任务 status=running 进度=1/1,返回:" +
                stuck.dump());

  // A job that never ends runs into the deadline.
  const Json running = {{"status", "running"}, {"processed", 0}, {"total", 2}};
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "script"}, {"steps", {running}}});
  EXPECT_EQ(run({{"fileIds", {other}}, {"devices", {device(2)}}, {"mode", "install"}}), "failed");
  EXPECT_EQ(task()["items"][0]["error"],
            "未确认安装结果:宿主机没回报该设备的结果,设备上也没查到该包(可重试)。安装任务超时(10 分钟无结论)。"
            "宿主机任务 status=running 进度=0/2,返回:" + running.dump());

  // The box names another container in its failure map: refused with its reason.
  sim_->call("POST", "/boxes/" + ip() + "/installs",
             Json{{"op", "script"}, {"steps", {Json{{"status", "done"}, {"failedMap", {{"other", " 空间不足 "}}}}}}});
  EXPECT_EQ(run({{"fileIds", {other}}, {"devices", {device(1)}}, {"mode", "install"}}), "failed");
  EXPECT_EQ(task()["items"][0]["error"], "空间不足");
  // A success list naming c1 confirms a container c1-2 too.
  sim_->call("POST", "/boxes/" + ip() + "/installs",
             Json{{"op", "script"}, {"steps", {Json{{"status", "done"}, {"successNames", {"c1", "c2"}}}}}});
  Json renamed = device(1);
  renamed["container"] = "c1-2";
  EXPECT_EQ(run({{"fileIds", {other}}, {"devices", {renamed}}, {"mode", "install"}}), "finished");
  EXPECT_EQ(task()["items"][0]["note"], "宿主机已确认安装(设备核验通道不可用)");  // the agent knows no c1-2
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "reset"}});
}

// The box's job id goes into the status URL as one query value, whatever characters it holds.
TEST_F(DrivePush, TheJobIdIsSentAsOneQueryValue) {
  const std::string apk = add_package("com.example.jobid");
  const std::string job = "job 7&taskId=x/é#";
  sim_->call("POST", "/boxes/" + ip() + "/installs",
             Json{{"op", "fault"}, {"path", "/android/batchInstallApk"}, {"body", {{"code", 0}, {"data", {{"taskId", job}}}}}});
  const std::size_t before = sim_->call("GET", "/boxes/" + ip() + "/requests").size();
  EXPECT_EQ(run({{"fileIds", {apk}}, {"devices", {device(1)}}, {"mode", "install"}}), "failed");
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "fault"}, {"path", "/android/batchInstallApk"}});
  EXPECT_EQ(task()["items"][0]["providerTaskId"], job);
  const Json requests = sim_->call("GET", "/boxes/" + ip() + "/requests");
  std::vector<std::string> queries;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i]["path"] == "/android/task-status") queries.push_back(requests[i]["query"]);
  }
  ASSERT_FALSE(queries.empty());
  for (const std::string& q : queries) EXPECT_EQ(q, "?taskId=job%207%26taskId%3Dx%2F%C3%A9%23");
}

// Replies longer than the cap are read no further: the upload's refusal is its first 64 KiB, and an install's
// answers that run past it count as unreadable, so the next poll or the device check decides.
TEST_F(DrivePush, RepliesPastTheCapAreCutThere) {
  const std::string huge(512 * 1024, 'x');  // the simulator takes control bodies up to 1 MiB
  const std::string refusal = R"({"code":1,"msg":")" + huge + R"("})";
  const std::string inst = instances_[1]["id"];
  const std::string txt = add_file("r.txt", "document", "refused");
  sim_->call("POST", "/instances/" + inst + "/routes", Json{{"path", "/upload"}, {"body", refusal}});
  EXPECT_EQ(run({{"fileIds", {txt}}, {"devices", {device(2)}}, {"mode", "upload"}}), "failed");
  sim_->call("POST", "/instances/" + inst + "/routes", Json{{"path", "/upload"}});
  EXPECT_EQ(task()["items"][0]["error"], "设备返回错误: " + refusal.substr(0, 64 * 1024));

  // The instance already holds the package, so the device check finds it whatever the box says.
  const std::string apk = add_package("com.example.capped");
  shell(3, "printf 'SIMAPK package=com.example.capped versionCode=42 versionName=1.2.3\\n' > /data/local/tmp/c.apk && "
           "pm install /data/local/tmp/c.apk");
  const std::string install = "/android/batchInstallApk";
  sim_->call("POST", "/boxes/" + ip() + "/installs",
             Json{{"op", "fault"}, {"path", install}, {"body", {{"code", 1}, {"message", huge}}}});
  EXPECT_EQ(run({{"fileIds", {apk}}, {"devices", {device(3)}}, {"mode", "install"}}), "finished");
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "fault"}, {"path", install}});
  const std::string note = task()["items"][0]["note"];
  EXPECT_EQ(note.rfind("设备上已检测到 com.example.capped 1.2.3(42);宿主机未回报结果(安装提交响应不可解析，结果待核实: ", 0), 0u)
      << note.substr(0, 300);
  EXPECT_LT(note.size(), 1000u);

  const Json endless_refusal = {{"status", "running"}, {"processed", 0}, {"total", 1}, {"failedMap", {{"c3", huge}}}};
  const Json confirmed = {{"status", "done"}, {"processed", 1}, {"total", 1}, {"successNames", {"c3"}}};
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "script"}, {"steps", {endless_refusal, confirmed}}});
  EXPECT_EQ(run({{"fileIds", {apk}}, {"devices", {device(3)}}, {"mode", "install"}}), "finished");
  EXPECT_EQ(task()["items"][0]["note"], "宿主机已确认安装,设备核验通过:com.example.capped 1.2.3(42)");

  // The agent's refusal: the check is unavailable, and its reason is the cut reply's, not a megabyte of text.
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "script"}, {"steps", {confirmed}}});
  sim_->call("POST", "/boxes/" + ip() + "/agent/faults", Json{{"path", "/rpa/shell"}, {"code", 5}, {"message", huge}});
  ::testing::internal::CaptureStderr();
  const std::string status = run({{"fileIds", {apk}}, {"devices", {device(3)}}, {"mode", "install"}});
  const std::string said = ::testing::internal::GetCapturedStderr();
  sim_->call("DELETE", "/boxes/" + ip() + "/agent/faults");
  sim_->call("POST", "/boxes/" + ip() + "/installs", Json{{"op", "reset"}});
  EXPECT_EQ(status, "finished");
  EXPECT_EQ(task()["items"][0]["note"], "宿主机已确认安装(设备核验通道不可用)");
  EXPECT_NE(said.find("云盘:c3 的安装核验通道不可用(响应非 JSON: "), std::string::npos) << said.substr(0, 300);
  EXPECT_EQ(said.find(std::string(64 * 1024, 'x')), std::string::npos);
}

// A cancel ends the waiting items and the upload under way alike, each canceled, and the task soon after: the
// instance holds the first upload for two minutes, far past the wait for the end.
TEST_F(DrivePush, ACancelEndsWhatWaitsAndTheUploadUnderWay) {
  const std::string inst = instances_[0]["id"];
  sim_->call("POST", "/instances/" + inst + "/routes", Json{{"path", "/upload"}, {"holdUntil", 99}, {"holdMs", 120000}});
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add_file("f" + std::to_string(i) + ".txt", "document", "x"));
  const std::string started = push({{"fileIds", ids}, {"devices", {device(1)}}, {"mode", "upload"}});
  ASSERT_EQ(started.rfind("ok ", 0), 0u) << started;
  task_ = Json::parse(started.substr(3)).get<std::string>();
  // The first upload is under way once its row says so.
  auto under_way = [&] {
    for (const Json& m : events_->messages()) {
      if (m["type"] == "push_item" && m.value("status", "") == "transferring") return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !under_way(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(under_way());
  EXPECT_EQ(call("drive_cancel_push_task", {{"id", task_}}), "ok null");
  EXPECT_EQ(done(task_), "canceled");
  sim_->call("POST", "/instances/" + inst + "/routes", Json{{"path", "/upload"}});
  const Json t = task();
  EXPECT_EQ(t["status"], "canceled");
  EXPECT_EQ(t["success"], 0);
  EXPECT_EQ(t["done"], 5);
  for (const Json& item : t["items"]) {
    EXPECT_EQ(item["status"], "canceled") << item.dump();
    EXPECT_EQ(item["error"], "任务已取消");
    EXPECT_TRUE(item["finishedAt"].is_string());
  }
  // The page's live copy learns each end from the events, as the record has it.
  int told = 0;
  for (const Json& m : events_->messages()) told += m["type"] == "push_item" && m.value("status", "") == "canceled" && m.value("error", "") == "任务已取消";
  EXPECT_EQ(told, 5);
  const Json list = ok("drive_list_push_tasks", {{"page", -3}, {"pageSize", 0}});
  EXPECT_EQ(list["list"].size(), 1u);
  EXPECT_EQ(list["list"][0]["id"], task_);
  // An offset past the 64-bit range is past the end, never a wrapped first page.
  for (const std::int64_t page_size : {1, 100}) {
    const Json far = ok("drive_list_push_tasks", {{"page", INT64_MAX}, {"pageSize", page_size}});
    EXPECT_EQ(far["list"].size(), 0u) << page_size;
    EXPECT_EQ(far["total"], list["total"]) << page_size;
  }
  EXPECT_EQ(call("drive_get_push_task", {{"id", "nope"}}), "error 任务不存在");
}

// A name the instance cannot store (one kept from before names were held to 255 bytes) fails its rows with the
// instance's reason; the other file lands.
TEST_F(DrivePush, ANameTheInstanceCannotStoreFailsItsRows) {
  const std::string plain = add_file("plain.txt", "document", "lands");
  const std::string long_name = add_file(std::string(10000, 'n') + ".txt", "document", "never lands");
  EXPECT_EQ(run({{"fileIds", {plain, long_name}}, {"devices", {device(1), device(2)}}, {"mode", "upload"}}), "partial");
  const Json t = task();
  EXPECT_EQ(t["success"], 2);
  EXPECT_EQ(t["failed"], 2);
  for (const Json& item : t["items"]) {
    if (item["fileName"] == "plain.txt") continue;
    EXPECT_EQ(item["status"], "failed");
    EXPECT_EQ(item["error"], R"(设备返回错误: {"code":500,"msg":"save failed: ENAMETOOLONG"})");
  }
  EXPECT_EQ(shell(2, "cat /sdcard/upload/plain.txt"), "lands");
}

TEST_F(DrivePush, AStagedPackageIsServedToTheBoxUntilStoppedAndRemoved) {
  app_.states().manage(std::make_shared<StagedUploads>());
  app_.states().manage(std::make_shared<ServedFileRegistry>());
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  Dispatcher local(std::vector<CommandRow>(local_files_commands().begin(), local_files_commands().end()));
  auto local_call = [&](const std::string& command, const Json& args) { return test::dispatch_call(local, &app_, command, args); };

  const std::string staged = local_call("stage_local_upload", {{"name", "drop.apk"}, {"dataB64", base64_encode(APK)}});
  ASSERT_EQ(staged.rfind("ok ", 0), 0u) << staged;
  const std::string path = Json::parse(staged.substr(3)).get<std::string>();
  const std::string served = local_call("serve_local_file", {{"absPath", path}, {"serveName", "x.apk"}, {"hostIp", ip()}});
  ASSERT_EQ(served.rfind("ok ", 0), 0u) << served;
  const Json s = Json::parse(served.substr(3));
  const std::string url = s["url"];
  // The page hands the URL to the box itself.
  const Json body = {{"apkUrls", {url}}, {"containerNames", {"c2"}}, {"grantPermissions", true}};
  test::run_capture("curl -s -X POST -H 'Content-Type: application/json' --data '" + body.dump() + "' http://" + ip() + ":" +
                    std::to_string(box_["apiPort"].get<int>()) + "/android/batchInstallApk");
  Json log;
  for (int i = 0; i < 200; ++i) {
    log = sim_->call("GET", "/boxes/" + ip() + "/install-log");
    if (log.size() == 1 && log[0]["installs"].size() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["fetches"][0]["sha256"], sha256_hex(APK));
  EXPECT_EQ(log[0]["installs"][0]["ok"], true);

  EXPECT_EQ(local_call("stop_serving_local_file", {{"token", s["token"]}}), "ok null");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(test::RawClient(static_cast<std::uint16_t>(s["port"].get<int>())).connected());
  EXPECT_EQ(local_call("remove_staged_upload", {{"path", path}}), "ok null");
  EXPECT_FALSE(fs::exists(path));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace vornale
