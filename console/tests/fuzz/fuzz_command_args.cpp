// A page's call arguments through the argument reader into the records the relays and the box list take,
// including the file parts of a form (their base64 data and media type are read before any request is built).
#include "commands/hosts/host_records.hpp"
#include "commands/http_proxy/proxy_http.hpp"
#include "commands/http_proxy/proxy_records.hpp"
#include "dispatch/args.hpp"
#include "support/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Invoke invoke;
  invoke.command = "fuzz";
  invoke.body.assign(reinterpret_cast<const char*>(data), size);
  {
    Args a(invoke);
    if (auto request = a.get<ProxyRequest>("request")) {
      (void)relay_scheme_ok(relay_address(request->base_url, request->path));
      if (request->form) {
        for (const auto& f : request->form->files) {
          (void)base64_decode_strict(f.data_b64);
          if (f.content_type) (void)check_media_type(*f.content_type);
        }
      }
    }
  }
  {
    Args a(invoke);
    (void)a.get<SseRequest>("request");
  }
  {
    Args a(invoke);
    (void)a.get<HostConfig>("host");
    (void)a.get_optional<std::uint32_t>("id");
    (void)a.get_optional<std::string>("name");
    (void)a.get_optional<double>("ratio");
    (void)a.channel("onEvent");
  }
  return 0;
}
