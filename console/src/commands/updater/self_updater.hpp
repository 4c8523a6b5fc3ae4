#pragma once
// The self-updater: reads the release service's manifest for this platform, compares its version with the
// running one, downloads the package (https only, streamed to disk with progress), verifies its minisign
// signature with the configured key and installs it in place of the running install folder.
//
// Manifest (JSON object): `version`, optional `notes` and `pub_date`, and the package's `url` and `signature`
// (base64 of the whole signature file) either at the top or under `platforms` keyed "<platform>-<arch>"
// (for example "linux-x86_64"), which wins when present.
#include "commands/updater/minisign_verify.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

struct UpdateRelease {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the signature file
};

// Called for every received piece: its length and the announced total, when there is one.
using ChunkSink = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Reads the manifest text; none when its version is not newer than the running one.
Result<std::optional<UpdateRelease>> read_update_manifest(std::string_view body, std::string_view platform_key,
                                                          std::string_view running_version);

class SelfUpdater {
 public:
  // Refuses an endpoint that is not https (plain transport is not allowed).
  static Result<void> check_endpoint(std::string_view endpoint);
  // Fails with the key's problem when the configured key cannot be read.
  static Result<SelfUpdater> build(std::string_view pubkey_base64, std::string endpoint, std::string platform_key,
                                   std::string running_version, std::chrono::seconds timeout);

  // The manifest's release when it is newer, none when it is not, or the error.
  boost::asio::awaitable<Result<std::optional<UpdateRelease>>> check();

  // Downloads, verifies and installs into the install folder.
  boost::asio::awaitable<Result<void>> download_and_install(UpdateRelease release, std::filesystem::path install_folder,
                                                            ChunkSink on_chunk);

 private:
  MinisignKey key_;
  std::string endpoint_;
  std::string platform_key_;
  std::string running_version_;
  std::chrono::seconds timeout_{900};
};

}  // namespace vornale
