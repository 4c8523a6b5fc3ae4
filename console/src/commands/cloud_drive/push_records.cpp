/*
 * Turns a device object from the page into a PushDevice and decides which action a file gets. The
 * chosen text is what the item row stores and what the runner branches on.
 */
#include "commands/cloud_drive/push_records.hpp"

#include "support/json_record.hpp"

namespace vornale {

Result<PushDevice> JsonRead<PushDevice, void>::read(const Json& v) {
  RecordReader r(v, "PushDevice", 8);
  PushDevice d;
  d.container = r.required<std::string>("container");
  d.name = r.optional<std::string>("name");
  d.host_ip = r.required<std::string>("hostIp");
  d.api_port = r.required<std::string>("apiPort");
  d.android_type = r.required<std::string>("androidType");
  d.host_name = r.optional<std::string>("hostName");
  d.host_api_port = r.optional<std::string>("hostApiPort");
  d.host_id = r.optional<std::string>("hostId");
  // Asked once, after the last field, so a partly read device never leaves this function.
  if (!r.ok()) return r.failure();
  return d;
}

Result<std::string> choose_push_action(const std::string& mode, const std::string& category, const std::string& ext) {
  if (mode == "album") return std::string(PUSH_ACTION_ALBUM);
  if (mode == "install") {
    if (ext == "apk") return std::string(PUSH_ACTION_INSTALL);
    if (ext == "xapk" || ext == "apks") return std::string(PUSH_ACTION_INSTALL_APKS);
    return fail("." + ext + " 不是安装包,无法执行安装");
  }
  if (mode == "upload") return std::string(PUSH_ACTION_UPLOAD);
  // The automatic choice: in category apk every extension but apk goes to install_apks, so an xapk
  // lands there; images and videos go to the album, any other category is a plain upload.
  if (category == "apk") return std::string(ext == "apk" ? PUSH_ACTION_INSTALL : PUSH_ACTION_INSTALL_APKS);
  if (category == "image" || category == "video") return std::string(PUSH_ACTION_ALBUM);
  return std::string(PUSH_ACTION_UPLOAD);
}

}  // namespace vornale
