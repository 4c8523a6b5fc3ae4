// Reading gesture plans: defaults, refused nulls and numbers, the array form and the debug form.
#include "gesture/gesture_plan.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

// Parses a JSON text and reads it into a RunPlan, handing back either the plan or the reader's
// error. The tests feed it plans in object form and in array form and compare values and whole
// error messages, so a change of wording fails them too. The last test goes the other way and
// checks the debug text written for a device and its numbers.
Result<RunPlan> plan(const std::string& text) { return read_json<RunPlan>(Json::parse(text)); }

TEST(GesturePlan, DefaultsApplyOnlyToAbsentKeys) {
  auto p = plan(R"({"macroName":"m","devices":[]})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->payload_json, "");
  EXPECT_EQ(p->concurrency, 4u);
  EXPECT_EQ(p->stagger_max_ms, 12000u);
  EXPECT_FALSE(p->wake_screen);
  EXPECT_EQ(p->open_app, "");

  // A key that is present but null is refused even where an absent key has a default. Integers
  // must be written as integers: 12.0 is refused for a point's time although its value is whole.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"macroName":"m","openApp":null,"devices":[]})", "invalid type: null, expected a string"},
      {R"({"macroName":"m","concurrency":null,"devices":[]})", "invalid type: null, expected u64"},
      {R"({"macroName":"m","concurrency":2.5,"devices":[]})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"macroName":"m","concurrency":-1,"devices":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"devices":[]})", "missing field `macroName`"},
      {R"({"macroName":"m","devices":[{"machine":"a","hostIp":"h","rounds":[[0,0,0,[["tap",[[0.5,0.5,12.0]],1]]]]}]})",
       "invalid type: floating point `12.0`, expected u64"},
      {R"(["m","",1,2,false,"",[],7])", "invalid length 8, expected struct RunPlan with 7 elements"},
      {R"(["m"])", "invalid length 1, expected struct RunPlan with 7 elements"},
      {R"("m")", "invalid type: string \"m\", expected struct RunPlan"},
  };
  for (const auto& [text, message] : refused) {
    auto r = plan(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(GesturePlan, ArrayFormAndNumbers) {
  // Values are taken by position: the round [1,2,3,...] is hesitation 1, interval 2 and long pause
  // 3. A concurrency of 0 is accepted here; gesture_run_make raises it to 1.
  auto p = plan(R"(["m","{}",0,0,true,"com.a",[["a","h","",[[1,2,3,[["path",[[1,0.5,0]],5]]]]]]])");
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(p->devices.size(), 1u);
  const auto& d = p->devices[0];
  EXPECT_EQ(d.label, "");
  ASSERT_EQ(d.rounds.size(), 1u);
  EXPECT_TRUE(d.rounds[0].gap_ms.empty());  // a missing trailing value takes its default
  EXPECT_EQ(d.rounds[0].gestures[0].points[0].nx, 1.0);  // the integer 1 reads as 1.0
  EXPECT_EQ(d.rounds[0].long_pause_ms, 3u);
}

TEST(GesturePlan, DebugForm) {
  PlanDevice d{"m1", "", "", {PlanRound{1, 2, 0, {PlanGesture{"tap", {NormPoint{0.5, 1, 0}}, 60}}, {}}}};
  EXPECT_EQ(plan_device_debug(d),
            "PlanDevice { machine: \"m1\", host_ip: \"\", label: \"\", rounds: [PlanRound { hesitation_ms: 1, "
            "interval_ms: 2, long_pause_ms: 0, gestures: [PlanGesture { kind: \"tap\", points: [NormPoint { nx: 0.5, "
            "ny: 1.0, t: 0 }], duration_ms: 60 }], gap_ms: [] }] }");
  // The switch to exponent form lies between 0.0001 and 0.00001 at the small end, and between
  // 123456 and 1e16 at the large end. Whole numbers in plain form keep a ".0".
  const std::pair<double, const char*> floats[] = {
      {0.5, "0.5"}, {1, "1.0"}, {0.00001, "1e-5"}, {1e300, "1e300"}, {-2.25, "-2.25"}, {123456.0, "123456.0"},
      {0.0001, "0.0001"}, {1e16, "1e16"}, {1.5e-7, "1.5e-7"}, {0, "0.0"}};
  for (const auto& [v, text] : floats) EXPECT_EQ(float_debug(v), text) << v;
  // Quote, backslash and newline are escaped, so the debug text stays on one line.
  PlanDevice quoted{"a\"b\\c\n", "h", "", {}};
  EXPECT_EQ(plan_device_debug(quoted), "PlanDevice { machine: \"a\\\"b\\\\c\\n\", host_ip: \"h\", label: \"\", rounds: [] }");
}

}  // namespace
}  // namespace vornale
