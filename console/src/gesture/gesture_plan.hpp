#pragma once
// What the interface asks a gesture run to replay: per instance a queue of rounds, each round a list of
// gestures with normalised portrait points. Records come as objects or as arrays of their field values; null
// is refused even where a field has a default (a default applies only to an absent key).
#include "dispatch/ordered_reply.hpp"
#include "support/strict_json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vornale {

struct NormPoint {
  double nx = 0;
  double ny = 0;
  std::uint64_t t = 0;
};

struct PlanGesture {
  std::string kind;
  std::vector<NormPoint> points;
  std::uint64_t duration_ms = 0;
};

struct PlanRound {
  std::uint64_t hesitation_ms = 0;
  std::uint64_t interval_ms = 0;
  std::uint64_t long_pause_ms = 0;
  std::vector<PlanGesture> gestures;
  std::vector<std::uint64_t> gap_ms;
};

struct PlanDevice {
  std::string machine;
  std::string host_ip;
  std::string label;
  std::vector<PlanRound> rounds;
};

struct RunPlan {
  std::string macro_name;
  std::string payload_json;
  std::uint64_t concurrency = 4;
  std::uint64_t stagger_max_ms = 12000;
  bool wake_screen = false;
  std::string open_app;
  std::vector<PlanDevice> devices;
};

struct SupplyItem {
  std::string machine;
  std::vector<PlanRound> rounds;
};

template <>
struct JsonRead<NormPoint> {
  static Result<NormPoint> read(const Json& v);
};
template <>
struct JsonRead<PlanGesture> {
  static Result<PlanGesture> read(const Json& v);
};
template <>
struct JsonRead<PlanRound> {
  static Result<PlanRound> read(const Json& v);
};
template <>
struct JsonRead<PlanDevice> {
  static Result<PlanDevice> read(const Json& v);
};
template <>
struct JsonRead<RunPlan> {
  static Result<RunPlan> read(const Json& v);
};
template <>
struct JsonRead<SupplyItem> {
  static Result<SupplyItem> read(const Json& v);
};

// The round as the status reply shows it (camelCase keys in declaration order).
OrderedJson plan_round_json(const PlanRound& r);

// The debug form quoted by the start command's missing-address message:
// PlanDevice { machine: "m1", host_ip: "", label: "", rounds: [PlanRound { ... }] }
std::string plan_device_debug(const PlanDevice& d);
// A float in its shortest form with at least one decimal (1.0, 0.5), exponent form outside 1e-4..1e16 (1e-5).
std::string float_debug(double v);

}  // namespace vornale
