#include "commands/qlm_renew/qlm_reply.hpp"

#include "support/utf8_lossy.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

namespace vornale {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The charset parameter of a content type, lower-cased, without quotes; empty when none.
std::string charset_of(std::string_view content_type) {
  const std::string lower = lower_ascii(content_type);
  std::size_t pos = 0;
  while ((pos = lower.find("charset", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (i < lower.size() && lower[i] == '=') {
      ++i;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '"')) ++i;
      std::size_t end = i;
      while (end < lower.size() && lower[end] != ';' && lower[end] != '"' && lower[end] != ' ' && lower[end] != '\t') ++end;
      return lower.substr(i, end - i);
    }
    pos = i;
  }
  return {};
}

// Converts through iconv; a byte it cannot read becomes U+FFFD and is skipped.
std::optional<std::string> convert(std::string_view bytes, const char* from) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buf(4096);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), o - buf.data());
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";  // EILSEQ, or EINVAL for a sequence cut off at the end
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

// Parses like the plain reader (a repeated member: the last wins) and notes which elements of the root's
// `data` array had a repeated member.
class DuplicateNotes {
 public:
  explicit DuplicateNotes(std::set<std::size_t>& out) : out_(out) {}

  bool operator()(int, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        count_element();
        frames_.push_back(Frame{event == E::object_start, {}, {}, 0, false});
        break;
      case E::key:
        if (!frames_.empty()) {
          Frame& f = frames_.back();
          f.key = parsed.get<std::string>();
          if (!f.keys.insert(f.key).second) f.duplicate = true;
        }
        break;
      case E::value:
        count_element();
        break;
      case E::object_end:
      case E::array_end:
        if (frames_.size() == 3 && frames_.back().duplicate && frames_[0].object && frames_[0].key == "data" &&
            !frames_[1].object) {
          out_.insert(frames_[1].count - 1);
        }
        frames_.pop_back();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;     // the member being read
    std::size_t count;   // elements seen, for arrays
    bool duplicate;
  };
  void count_element() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
  }

  std::set<std::size_t>& out_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string qlm_decode_body(std::string_view bytes, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(bytes);
  const bool chinese = charset == "gbk" || charset == "gb2312" || charset == "gb18030" || charset == "x-gbk";
  auto converted = convert(bytes, chinese ? "GB18030" : charset.c_str());
  return converted ? utf8_lossy(*converted) : utf8_lossy(bytes);
}

Result<VendorJson> qlm_parse_vendor_json(const std::string& text) {
  VendorJson out;
  try {
    // The callback object is copied into the parser: it writes through a reference to out.
    out.value = Json::parse(text, DuplicateNotes(out.data_duplicates), true, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return out;
}

}  // namespace vornale
