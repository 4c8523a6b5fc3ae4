// model_pack_import and model_display_get against the simulated box: the form the box receives, refusals,
// the pack limits and the display cache.
#include "transfers/transfer_sim.hpp"
#include "transfers/zip_fixtures.hpp"

#include <fstream>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Size and density each appear more than once with different values, so an answer shows which
// source was used. The tests expect 1080x2400 from displayModes rather than 720x1280 from
// getRealMetrics, and 440 dpi from display_config rather than 320.
const char* const DISPLAY =
    R"({"displayModes":[{"physicalWidth":1920,"physicalHeight":1080,"refreshRate":60},)"
    R"({"physicalWidth":1080,"physicalHeight":2400,"refreshRate":59.94}],)"
    R"("getRealMetrics":{"widthPixels":720,"heightPixels":1280,"densityDpi":320},)"
    R"("display_config":{"data.display.densityDpi":"440"}})";

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// path goes back to a caller that hands it straight to the box or a command. A second write under
// the same name replaces the first.
fs::path write_file(const test::TransferSim& sim, const std::string& name, const std::string& bytes) {
  const fs::path p = sim.scratch / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Each package name goes out with a space on both sides, so every display test also relies on the
// command trimming it. `refresh` is left out when false, which tests its default.
json args(const test::TransferSim& sim, const std::string& pkg, bool refresh = false) {
  json a = {{"hostIp", sim.box_ip}, {"hostPort", 8000}, {"pkgName", " " + pkg + " "}};
  if (refresh) a["refresh"] = true;
  return a;
}

// The comparison adds 0 or 1 per log entry. The box is shared by all the tests in the program, so
// a count only means something for a package name that no other test exports.
int exports_of(const test::TransferSim& sim, const std::string& pkg) {
  int n = 0;
  for (const auto& e : sim.log()) n += e["path"] == "/phoneModel/export" && e.value("name", "") == pkg;
  return n;
}

// A null fault takes the current one away, so that real packs are served again.
void export_fault(const test::TransferSim& sim, const json& f) {
  sim.control({{"op", "fault"}, {"path", "/phoneModel/export"}, {"fault", f}});
}

TEST(ModelPack, ImportSendsOneFilePart) {
  NEED_TRANSFER_SIM();
  const std::string zip = test::make_zip({{"display.json", DISPLAY}});
  const fs::path file = write_file(*sim, "com.sim.phone.zip", zip);
  // The path has a leading space that must be trimmed. The box's reply comes back as one JSON
  // string holding the raw text, hence json(...) around a string rather than a parsed object.
  const std::string answer = sim->call("model_pack_import", {{"hostIp", sim->box_ip}, {"hostPort", 8000}, {"zipPath", " " + file.string()}});
  EXPECT_EQ(answer, "ok " + json(R"({"code":0,"message":"success","data":{"name":"com.sim.phone"}})").dump());
  json entry;
  // The last matching entry wins, so this is the latest import. Without a match `entry` stays
  // null, its "parts" has size 0, and the assertion below ends the test before any part is
  // indexed.
  for (const auto& e : sim->log()) {
    if (e["path"] == "/phoneModel/import") entry = e;
  }
  ASSERT_EQ(entry["parts"].size(), 1u);
  EXPECT_EQ(entry["parts"][0]["name"], "file");
  EXPECT_EQ(entry["parts"][0]["filename"], "com.sim.phone.zip");
  EXPECT_EQ(entry["parts"][0]["contentType"], "application/zip");
  EXPECT_EQ(entry["parts"][0]["sha256"], test::sha256_file(file));

  // Sets the reply the box will give, then imports the same valid file, so only the reply differs
  // between the cases.
  const auto import_with = [&](const json& f) {
    sim->control({{"op", "fault"}, {"path", "/phoneModel/import"}, {"fault", f}});
    return sim->call("model_pack_import", {{"hostIp", sim->box_ip}, {"hostPort", 8000}, {"zipPath", file.string()}});
  };
  // The reason is taken from "message" or "error", and a fixed text stands in when the reply has
  // neither.
  EXPECT_EQ(import_with({{"body", R"({"code":7,"message":"空间不足"})"}}), "error 机型包导入失败：空间不足");
  EXPECT_EQ(import_with({{"body", R"({"code":7,"error":"bad"})"}}), "error 机型包导入失败：bad");
  EXPECT_EQ(import_with({{"body", R"({"code":7})"}}), "error 机型包导入失败：导入失败");
  // Code 200 counts as success just as code 0 does. A blank body is also a success and gets a
  // fixed text, while an HTTP error status puts the trimmed body after the status.
  EXPECT_EQ(import_with({{"body", R"({"code":200})"}}), "ok \"{\\\"code\\\":200}\"");
  EXPECT_EQ(import_with({{"body", "  "}}), "ok \"机型包已导入\"");
  EXPECT_EQ(import_with({{"body", " nope "}, {"status", 500}}), "error 盒子返回 HTTP 500: nope");
  sim->control({{"op", "fault"}, {"path", "/phoneModel/import"}, {"fault", nullptr}});
  // The scratch folder exists but is no file, and it gets the same refusal as a missing path.
  EXPECT_EQ(sim->call("model_pack_import", {{"hostIp", sim->box_ip}, {"hostPort", 8000}, {"zipPath", sim->scratch.string()}}),
            "error 机型包文件不存在: " + sim->scratch.string());
  // Only the start is compared, because the rest is the connection error's own wording.
  EXPECT_EQ(sim->call("model_pack_import", {{"hostIp", "127.0.0.1"}, {"hostPort", 1}, {"zipPath", file.string()}})
                .rfind("error 连不上盒子 127.0.0.1:1：", 0),
            0u);
}

TEST(ModelDisplay, FetchCacheAndRefresh) {
  NEED_TRANSFER_SIM();
  // The entry sits in a subfolder and has a capital letter, so finding it needs a match on the
  // last path part that ignores case.
  sim->control({{"op", "pack"}, {"name", "com.sim.a"}, {"file", write_file(*sim, "a.zip", test::make_zip({{"x/Display.json", DISPLAY}})).string()}});
  const std::string first = sim->call("model_display_get", args(*sim, "com.sim.a"));
  ASSERT_EQ(first.rfind("ok ", 0), 0u) << first;
  json r = json::parse(first.substr(3));
  const std::string source_host = sim->box_ip + ":8000";
  // Raw text is compared so that key order and the form 60.0 count too. It stops at "fetchedAt",
  // whose value changes from run to run.
  EXPECT_EQ(first.substr(3, first.find("\"fetchedAt\"") - 3),
            R"({"pkgName":"com.sim.a","width":1080,"height":2400,"dpi":440,"fps":60.0,"source":"modes","sourceHost":")" +
                source_host + "\",");
  // True on the very first answer as well, so the flag does not tell a repeated answer from a
  // fresh one.
  EXPECT_EQ(r["cached"], true);
  EXPECT_EQ(exports_of(*sim, "com.sim.a"), 1);
  // An identical answer, fetch time included, and an unchanged export count together show that the
  // box was not asked again.
  EXPECT_EQ(sim->call("model_display_get", args(*sim, "com.sim.a")), first);
  EXPECT_EQ(exports_of(*sim, "com.sim.a"), 1);

  // The new pack under the same name has metrics only. With refresh the export count must rise to
  // 2, and the size must come from the new pack, with a null fps because no mode gives a rate.
  sim->control({{"op", "pack"}, {"name", "com.sim.a"},
                {"file", write_file(*sim, "a2.zip", test::make_zip({{"display.json", R"({"getRealMetrics":{"widthPixels":720,"heightPixels":1280,"densityDpi":320}})"}})).string()}});
  r = json::parse(sim->call("model_display_get", args(*sim, "com.sim.a", true)).substr(3));
  EXPECT_EQ(exports_of(*sim, "com.sim.a"), 2);
  EXPECT_EQ(r["width"], 720);
  EXPECT_EQ(r["fps"], nullptr);
  EXPECT_EQ(r["source"], "realMetrics");
  EXPECT_EQ(sim->call("model_display_get", args(*sim, "   ")), "error 机型包名为空");
}

TEST(ModelDisplay, RefusalsAndLimits) {
  NEED_TRANSFER_SIM();
  // Refresh is on for every call, so a cached answer can't hide the refusal under test.
  const auto get = [&](const std::string& pkg) { return sim->call("model_display_get", args(*sim, pkg, true)); };
  EXPECT_EQ(get("com.sim.none"), "error 这台盒子还没有该机型的机型包（机型被用过、或手工导入后才会落地）");
  export_fault(*sim, {{"body", R"({"code":1,"msg":"  忙  "})"}});
  EXPECT_EQ(get("x"), "error 忙");
  export_fault(*sim, {{"body", R"( {"code":1} )"}});
  EXPECT_EQ(get("x"), R"(error 盒子拒绝了取包请求：{"code":1})");
  export_fault(*sim, {{"body", "not found"}, {"contentType", "text/plain"}, {"status", 404}});
  EXPECT_EQ(get("x"), "error 盒子返回 HTTP 404");
  // A refusal past 64 KiB is read no further: cut there it is no JSON, and its start is the reason.
  const std::string long_refusal = R"({"code":1,"msg":")" + std::string(512 * 1024, 'x') + R"("})";
  export_fault(*sim, {{"body", long_refusal}});
  // The 120 characters are the 17 up to the opening quote of the message, then 103 of the x's.
  EXPECT_EQ(get("x"), "error 盒子拒绝了取包请求：" + long_refusal.substr(0, 120));
  export_fault(*sim, nullptr);

  // The fault is set on every call, and the null default clears the one left by the call before.
  const auto with_pack = [&](const std::string& name, const std::string& zip, const json& f = nullptr) {
    sim->control({{"op", "pack"}, {"name", name}, {"file", write_file(*sim, name + ".zip", zip).string()}});
    export_fault(*sim, f);
    return get(name);
  };
  EXPECT_EQ(with_pack("p.notzip", "x", {{"notZip", true}}), "error 盒子返回的不是机型包（响应不是 zip）");
  // The body is two bytes, so the refusal rests on the announced length alone: 67108865 is one
  // byte over the limit of 64 MiB.
  EXPECT_EQ(with_pack("p.announced", "PK", {{"announce", 67108865}}), "error 机型包过大（67108865 字节），已拒绝");
  const std::string exact = test::zip_of_size(DISPLAY, 67108864);
  ASSERT_EQ(exact.size(), 67108864u);
  EXPECT_EQ(with_pack("p.exact", exact).rfind("ok ", 0), 0u);
  EXPECT_EQ(with_pack("p.exact", exact, {{"noLength", true}}).rfind("ok ", 0), 0u);  // the same pack, length unannounced
  const std::string over = test::zip_of_size(DISPLAY, 67108865);
  EXPECT_EQ(with_pack("p.over", over), "error 机型包过大（67108865 字节），已拒绝");
  // With no length announced, the limit has to be applied to the bytes as they arrive.
  EXPECT_EQ(with_pack("p.over", over, {{"noLength", true}}), "error 机型包过大（67108865 字节），已拒绝");
  EXPECT_EQ(with_pack("p.evil", test::make_zip({{"../evil", "x"}, {"display.json", DISPLAY}})),
            "error 机型包含不安全路径条目:../evil,已拒绝");
  export_fault(*sim, nullptr);
  // These packs take 64 MiB each, and the scratch folder otherwise lasts until the whole test
  // program ends.
  fs::remove(sim->scratch / "p.exact.zip");
  fs::remove(sim->scratch / "p.over.zip");
}

}  // namespace
}  // namespace vornale
