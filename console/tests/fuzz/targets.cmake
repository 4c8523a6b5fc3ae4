# The fuzz targets: one per reader of bytes that another machine wrote. Each entry is
# "<target>|<sources under the repository root, separated by ,>|<libraries: zip, crypto, url; separated by ,>"
# and builds fuzz_<target> from fuzz_<target>.cpp. The main build replays corpus/<target>/ for every name here.
set(FUZZ_TARGETS
  "strict_json|console/src/support/strict_json.cpp|"
  "command_args|console/src/dispatch/args.cpp,console/src/commands/http_proxy/proxy_records.cpp,console/src/commands/hosts/host_records.cpp,console/src/support/record_fields.cpp,console/src/commands/http_proxy/proxy_http.cpp,console/src/http/request_check.cpp|"
  "device_msg|console/src/stream/session/device_msg.cpp|"
  "stream_head|console/src/stream/session/stream_readers.cpp,console/src/stream/session/shared_server.cpp,console/src/support/utf8_lossy.cpp|"
  "adb_text|console/src/stream/adb/adb_parser.cpp|"
  "bridge_control|bridge/src/control_framing.cpp,bridge/src/mini_json.cpp,bridge/src/control_port.cpp|"
  "bridge_reply|console/src/stream/bridge/bridge_client.cpp,console/src/stream/adb/adb_parser.cpp|"
  "relay_request|console/src/stream/relay/relay_request.cpp,console/src/stream/trace/trace.cpp,console/src/support/trace_log.cpp|"
  "relay_control|console/src/stream/relay/relay_control.cpp|"
  "sse_cut|console/src/commands/http_proxy/sse_cutter.cpp,console/src/db/text_trim.cpp|"
  "member_reply|console/src/commands/auth/account_api.cpp|"
  "vendor_reply|console/src/commands/qlm_renew/qlm_reply.cpp|"
  "box_reply|console/src/commands/discovery/box_info_reply.cpp,console/src/commands/discovery/scan_range.cpp,console/src/gesture/rpa_agent.cpp|"
  "rtsp_response|console/src/stream/rtsp/rtsp_response.cpp|"
  "sdp|console/src/stream/rtsp/rtsp_sdp.cpp,console/src/stream/rtsp/rtsp_response.cpp,console/src/stream/rtsp/h264_sps.cpp,console/src/stream/rtsp/h264_bits.cpp|"
  "rtp_h264|console/src/stream/rtsp/rtp_h264.cpp,console/src/stream/rtsp/h264_sps.cpp,console/src/stream/rtsp/h264_bits.cpp|"
  "sps|console/src/stream/rtsp/h264_sps.cpp,console/src/stream/rtsp/h264_bits.cpp|"
  "model_pack|console/src/commands/model_display/pack_zip.cpp,console/src/commands/model_display/display_json.cpp|zip"
  "android_package|console/src/commands/cloud_drive/android_binary_xml.cpp,console/src/commands/cloud_drive/android_res_chunks.cpp,console/src/commands/cloud_drive/android_resource_table.cpp|"
  "profile_pack|console/src/commands/real_profile/pack_reader.cpp,console/src/commands/real_profile/zip_central_names.cpp,console/src/commands/real_profile/v2_param_meta.cpp,console/src/db/text_trim.cpp,console/src/db/path_text.cpp|zip"
  "update_manifest|console/src/commands/updater/self_updater.cpp,console/src/commands/updater/semver_order.cpp,console/src/commands/updater/release_records.cpp|"
  "update_signature|console/src/commands/updater/minisign_verify.cpp|crypto"
  "update_package|console/src/commands/updater/package_install.cpp|zip"
  "apk_container|console/src/commands/cloud_drive/apk_reader.cpp,console/src/commands/cloud_drive/apk_icon_choice.cpp,console/src/commands/cloud_drive/android_binary_xml.cpp,console/src/commands/cloud_drive/android_res_chunks.cpp,console/src/commands/cloud_drive/android_resource_table.cpp|zip"
  "lan_request|console/src/commands/cloud_drive/lan_request.cpp|"
  "upload_ask|console/src/commands/http_proxy/upload_ask.cpp,console/src/commands/http_proxy/proxy_http.cpp,console/src/http/request_check.cpp|url"
  "backup_restore|console/src/commands/cloud_backup/content_range.cpp,console/src/commands/cloud_backup/import_frames.cpp,console/src/commands/cloud_backup/transfer_registry.cpp,console/src/db/text_trim.cpp|"
  "mirror_list|console/src/commands/mirrors/android_mirrors.cpp,console/src/db/text_trim.cpp|"
  "profile_fingerprint|console/src/commands/real_profile/content_digest.cpp,console/src/commands/real_profile/v2_param_meta.cpp,console/src/db/text_trim.cpp|crypto"
  "ime_output|console/src/ime/ime_queries.cpp,console/src/ime/ime_broadcast.cpp,console/src/ime/ime_identity.cpp,console/src/ime/ime_text.cpp|"
  "adb_output|console/src/stream/session/shared_server.cpp,console/src/stream/session/tunnel.cpp,console/src/stream/adb/adb_parser.cpp,console/src/commands/cloud_drive/push_install.cpp,console/src/db/text_trim.cpp|"
  "adb_server|console/src/stream/adb/adb_socket.cpp|"
  "rtsp_control|console/src/stream/relay/rtsp_viewer_ops.cpp,console/src/stream/rtsp/box_packets.cpp|"
)

# Files with coroutines (readers' files and harnesses) that clang 14 cannot compile under UndefinedBehaviorSanitizer.
set(FUZZ_ASAN_ONLY stream_readers.cpp shared_server.cpp proxy_http.cpp bridge_client.cpp account_api.cpp rpa_agent.cpp
  self_updater.cpp lan_request.cpp tunnel.cpp push_install.cpp adb_socket.cpp rtsp_viewer_ops.cpp fuzz_adb_server.cpp)
