// A DESCRIBE answer's body: the media sections, then the video's frame size and parameter sets as the client
// turns them into a codec configuration.
#include "stream/rtsp/h264_sps.hpp"
#include "stream/rtsp/rtsp_sdp.hpp"
#include "support/utf8_lossy.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const SdpMedia& m : parse_sdp(text)) {
    if (m.sprop_parameter_sets) {
      const auto config = sprop_to_annexb(*m.sprop_parameter_sets);
      (void)codec_config_size(config);
    }
  }
  (void)parse_frame_size(text);
  return 0;
}
