/*
 * Turns a JSON gesture plan into typed records, and writes those records back out as reply JSON or
 * debug text. Each reader wraps its value in a PlanRecord, asks for the fields in a fixed order
 * and checks ok() once at the end, so a bad field needs no branch of its own. Nested rounds,
 * gestures and points are reached through read_json from the outer reader. The debug helpers nest
 * the same way, from device down to point, and share float_debug for the coordinates.
 */
#include "gesture/gesture_plan.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace vornale {

namespace {

// One record in either form. Fields are read in declaration order; the first failure wins.
class PlanRecord {
 public:
  // An array longer than the field count is refused here, while one that is too short is found out
  // later, when a read runs past its end. Unknown keys in an object are not looked at.
  PlanRecord(const Json& v, const char* name, std::size_t fields) : v_(v), name_(name), fields_(fields) {
    if (v.is_array()) {
      if (v.size() > fields) fail_with(length_text(v.size()));
    } else if (!v.is_object()) {
      fail_with(invalid_type(v, "struct " + name_));
    }
  }

  // A field without a default: absent fails the record.
  template <class T>
  T required(std::string_view key) {
    return read<T>(key, std::nullopt);
  }
  template <class T>
  T with_default(std::string_view key, T fallback) {
    // The fallback also serves an array that ends early: a PlanRound given as four elements gets
    // an empty gapMs.
    return read<T>(key, std::optional<T>(std::move(fallback)));
  }

  bool ok() const { return ok_; }
  Failure failure() const { return Failure{error_}; }

 private:
  template <class T>
  T read(std::string_view key, std::optional<T> fallback) {
    // Array elements are matched by the order of the calls, so a reader that reorders its calls
    // changes the accepted array form. In a PlanDevice array the label cannot be left out, because
    // rounds is taken from index 3.
    const std::size_t index = index_++;
    // Once a record has failed, the remaining reads hand back empty values without looking at the
    // JSON. This also keeps the lookup below from running on a value that is neither array nor
    // object.
    if (!ok_) return T{};
    const Json* v = nullptr;
    if (v_.is_array()) {
      if (index < v_.size()) v = &v_[index];
    } else if (auto it = v_.find(key); it != v_.end()) {
      v = &*it;
    }
    if (!v) {
      if (fallback) return std::move(*fallback);
      // For NormPoint, [0.5, 0.25] has nothing at index 2, so t fails with "invalid length 2,
      // expected struct NormPoint with 3 elements".
      fail_with(v_.is_array() ? length_text(v_.size()) : missing_field(key));
      return T{};
    }
    auto r = read_json<T>(*v);  // null is a wrong type here, never "absent"
    if (!r) return fail_with(r.error()), T{};
    return std::move(*r);
  }
  std::string length_text(std::size_t n) const {
    return "invalid length " + std::to_string(n) + ", expected struct " + name_ + " with " + std::to_string(fields_) +
           " elements";
  }
  void fail_with(std::string e) {
    if (!ok_) return;
    ok_ = false;
    error_ = std::move(e);
  }

  // Held by reference, so the JSON value must outlive the record; the readers keep the record as a
  // local.
  const Json& v_;
  std::string name_;
  std::size_t fields_;
  std::size_t index_ = 0;
  bool ok_ = true;
  std::string error_;
};

using S = std::string;
using U = std::uint64_t;

std::string debug_text(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: bytes of 0x80 and above must not turn negative and pass the control
  // test. They are copied as they are, which leaves UTF-8 text readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

template <class T, class F>
std::string debug_list(const std::vector<T>& items, F each) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += each(items[i]);
  }
  return out + "]";
}

std::string point_debug(const NormPoint& p) {
  return "NormPoint { nx: " + float_debug(p.nx) + ", ny: " + float_debug(p.ny) + ", t: " + std::to_string(p.t) + " }";
}
std::string gesture_debug(const PlanGesture& g) {
  return "PlanGesture { kind: " + debug_text(g.kind) + ", points: " + debug_list(g.points, point_debug) +
         ", duration_ms: " + std::to_string(g.duration_ms) + " }";
}
std::string round_debug(const PlanRound& r) {
  return "PlanRound { hesitation_ms: " + std::to_string(r.hesitation_ms) + ", interval_ms: " +
         std::to_string(r.interval_ms) + ", long_pause_ms: " + std::to_string(r.long_pause_ms) +
         ", gestures: " + debug_list(r.gestures, gesture_debug) +
         ", gap_ms: " + debug_list(r.gap_ms, [](U v) { return std::to_string(v); }) + " }";
}

}  // namespace

Result<NormPoint> JsonRead<NormPoint>::read(const Json& v) {
  PlanRecord f(v, "NormPoint", 3);
  NormPoint p;
  p.nx = f.required<double>("nx");
  p.ny = f.required<double>("ny");
  p.t = f.required<U>("t");
  if (!f.ok()) return f.failure();
  return p;
}

Result<PlanGesture> JsonRead<PlanGesture>::read(const Json& v) {
  PlanRecord f(v, "PlanGesture", 3);
  PlanGesture g;
  g.kind = f.required<S>("kind");
  g.points = f.required<std::vector<NormPoint>>("points");
  g.duration_ms = f.required<U>("durationMs");
  if (!f.ok()) return f.failure();
  return g;
}

Result<PlanRound> JsonRead<PlanRound>::read(const Json& v) {
  PlanRecord f(v, "PlanRound", 5);
  PlanRound r;
  r.hesitation_ms = f.required<U>("hesitationMs");
  r.interval_ms = f.required<U>("intervalMs");
  r.long_pause_ms = f.required<U>("longPauseMs");
  r.gestures = f.required<std::vector<PlanGesture>>("gestures");
  r.gap_ms = f.with_default<std::vector<U>>("gapMs", {});
  if (!f.ok()) return f.failure();
  return r;
}

Result<PlanDevice> JsonRead<PlanDevice>::read(const Json& v) {
  PlanRecord f(v, "PlanDevice", 4);
  PlanDevice d;
  d.machine = f.required<S>("machine");
  d.host_ip = f.required<S>("hostIp");
  d.label = f.with_default<S>("label", "");
  d.rounds = f.required<std::vector<PlanRound>>("rounds");
  if (!f.ok()) return f.failure();
  return d;
}

Result<RunPlan> JsonRead<RunPlan>::read(const Json& v) {
  PlanRecord f(v, "RunPlan", 7);
  RunPlan p;
  p.macro_name = f.required<S>("macroName");
  p.payload_json = f.with_default<S>("payloadJson", "");
  // A default replaces only a missing value. An explicit 0 is kept here and raised to 1 when the
  // run is made.
  p.concurrency = f.with_default<U>("concurrency", 4);
  p.stagger_max_ms = f.with_default<U>("staggerMaxMs", 12000);
  p.wake_screen = f.with_default<bool>("wakeScreen", false);
  p.open_app = f.with_default<S>("openApp", "");
  p.devices = f.required<std::vector<PlanDevice>>("devices");
  if (!f.ok()) return f.failure();
  return p;
}

Result<SupplyItem> JsonRead<SupplyItem>::read(const Json& v) {
  PlanRecord f(v, "SupplyItem", 2);
  SupplyItem s;
  s.machine = f.required<S>("machine");
  s.rounds = f.required<std::vector<PlanRound>>("rounds");
  if (!f.ok()) return f.failure();
  return s;
}

// Uses the same key names as the readers above, so a round written here has the shape they accept.
// Keys appear in the order they are inserted.
OrderedJson plan_round_json(const PlanRound& r) {
  OrderedJson gestures = OrderedJson::array();
  for (const auto& g : r.gestures) {
    OrderedJson points = OrderedJson::array();
    for (const auto& p : g.points) points.push_back(OrderedJson{{"nx", p.nx}, {"ny", p.ny}, {"t", p.t}});
    gestures.push_back(OrderedJson{{"kind", g.kind}, {"points", points}, {"durationMs", g.duration_ms}});
  }
  OrderedJson out = OrderedJson::object();
  out["hesitationMs"] = r.hesitation_ms;
  out["intervalMs"] = r.interval_ms;
  out["longPauseMs"] = r.long_pause_ms;
  out["gestures"] = std::move(gestures);
  out["gapMs"] = r.gap_ms;
  return out;
}

std::string float_debug(double v) {
  // Zero is handled apart because the sign of -0.0 is lost in a comparison and the magnitude test
  // below would send it to the exponent form.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest round-tripping digits, then laid out by magnitude.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto e_at = sci.find('e');
  // The exponent comes with a sign and at least two digits, such as "+02" or "-05"; stoi accepts
  // both.
  const int exp = std::stoi(sci.substr(e_at + 1));
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  const double mag = std::fabs(v);
  if (mag < 1e-4 || mag >= 1e16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
  } else if (exp < 0) {
    // 0.0123 arrives as 1.23e-02: digits "123" and exponent -2 give one zero after the point, then
    // the digits.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // An exponent of 3 means four integer digits. 1234.5 is split after "1234", while 1000 has the
    // single digit "1" and is padded with three zeros before ".0".
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return negative ? "-" + out : out;
}

std::string plan_device_debug(const PlanDevice& d) {
  return "PlanDevice { machine: " + debug_text(d.machine) + ", host_ip: " + debug_text(d.host_ip) +
         ", label: " + debug_text(d.label) + ", rounds: " + debug_list(d.rounds, round_debug) + " }";
}

}  // namespace vornale
