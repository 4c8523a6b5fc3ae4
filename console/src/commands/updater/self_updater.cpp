/*
 * Takes an update from manifest to installed folder in two calls: check() fetches and reads the
 * manifest, and download_and_install() takes the release it gave back. Both requests go through
 * one helper that insists on https redirects and a 2xx status. The package is streamed into a
 * staging folder, and a worker then verifies it, unpacks it and swaps it in, in that order, so
 * nothing unsigned by the configured key gets unpacked. Failures come back as Result values, and
 * leaving the install call removes the staging folder.
 */
#include "commands/updater/self_updater.hpp"

#include "commands/updater/package_install.hpp"
#include "commands/updater/semver_order.hpp"
#include "commands/updater/update_check.hpp"
#include "http/http_client.hpp"
#include "support/base64.hpp"
#include "support/runtime.hpp"
#include "support/strict_json.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// In bytes, 524288; start_https_get sets it on the manifest request as well as on the package
// request.
constexpr long DOWNLOAD_BUFFER = 512 * 1024;

// Two layers of answer: a failed Result means the field has the wrong type, an empty optional
// means it is absent or null. An empty string counts as present.
Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("manifest field `") + key + "`: " + invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// `!v` tests the Result and `!*v` the optional inside it, so a wrong type and a missing field give
// different errors. An empty string passes here.
Result<std::string> required_text(const Json& obj, const char* key) {
  auto v = optional_text(obj, key);
  if (!v) return v.failure();
  if (!*v) return fail(std::string("the manifest has no `") + key + "`");
  return std::move(**v);
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string head(url.substr(0, 8));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

// Writes everything or fails with the system's text.
Result<void> write_all(int fd, std::string_view bytes) {
  // write() may take fewer bytes than offered, so each round drops only what was accepted: if 10
  // of 16 bytes go out, the next call offers the last 6. An EINTR drops nothing and tries again.
  while (!bytes.empty()) {
    const ssize_t w = write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("cannot write the package: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

// Staging folder owned by one install attempt: removed with whatever it still holds.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    // With an error code remove_all reports a failed removal here instead of throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A GET over https only (redirects too), with the large receive buffer; fails unless the status is 2xx.
using Started = std::pair<std::unique_ptr<http::Exchange>, http::ResponseHead>;
// The address itself is not checked here: build() and download_and_install() do that before
// calling, and https_redirects_only covers the hops after it. On success the body is still unread,
// and the caller pulls it from the returned exchange.
boost::asio::awaitable<Result<Started>> start_https_get(std::string url, std::chrono::seconds timeout, const char* what) {
  http::Request req;
  req.url = std::move(url);
  req.timeout = timeout;
  req.https_redirects_only = true;
  req.buffer_size = DOWNLOAD_BUFFER;
  auto x = http::shared_http_client().start(std::move(req));
  if (!x) co_return x.failure();
  auto head = co_await (*x)->head();
  if (!head) co_return head.failure();
  if (head->status < 200 || head->status > 299) {
    co_return fail(std::string("the ") + what + " request answered " + updater_status_text(head->status));
  }
  co_return Started(std::move(*x), std::move(*head));
}

}  // namespace

Result<std::optional<UpdateRelease>> read_update_manifest(std::string_view body, std::string_view platform_key,
                                                          std::string_view running_version) {
  auto doc = parse_json_strict(body);
  if (!doc) return fail("the manifest is not valid JSON: " + doc.error());
  if (!doc->is_object()) return fail("the manifest is not a JSON object");
  UpdateRelease r;
  r.current_version = std::string(running_version);
  auto version = required_text(*doc, "version");
  if (!version) return version.failure();
  r.version = std::move(*version);
  auto notes = optional_text(*doc, "notes");
  if (!notes) return notes.failure();
  r.notes = std::move(*notes);
  auto date = optional_text(*doc, "pub_date");
  if (!date) return date.failure();
  r.pub_date = std::move(*date);
  // Points at the object holding `url` and `signature`: the document itself, or the platform's
  // entry inside it. Both belong to `doc`, so the pointer stays good until the function returns.
  const Json* package = &*doc;
  // A null `platforms` is treated as absent. Once it is an object, a platform without an entry is
  // an error and the top-level `url` is not used as a fallback.
  if (auto platforms = doc->find("platforms"); platforms != doc->end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("manifest field `platforms` is not an object");
    auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end()) return fail("the manifest has no package for " + std::string(platform_key));
    if (!entry->is_object()) return fail("the manifest's package for " + std::string(platform_key) + " is not an object");
    package = &*entry;
  }
  auto url = required_text(*package, "url");
  if (!url) return url.failure();
  r.url = std::move(*url);
  auto signature = required_text(*package, "signature");
  if (!signature) return signature.failure();
  r.signature = std::move(*signature);
  // The comparison comes last, so a manifest lacking `url` or `signature` is an error even when
  // its version is old. With 1.4.0 running, 1.4.1 yields a release, while 1.4.0 and 1.3.9 yield
  // none.
  const auto order = semver_compare(r.version, running_version);
  if (!order) return fail("the manifest's version is not a SemVer version: " + r.version);
  if (*order <= 0) return std::optional<UpdateRelease>();
  return std::optional<UpdateRelease>(std::move(r));
}

Result<void> SelfUpdater::check_endpoint(std::string_view endpoint) {
  if (!is_https(endpoint)) return fail("URL scheme must be https: " + std::string(endpoint));
  return {};
}

Result<SelfUpdater> SelfUpdater::build(std::string_view pubkey_base64, std::string endpoint, std::string platform_key,
                                       std::string running_version, std::chrono::seconds timeout) {
  // The endpoint and the key are both checked before an updater exists, so a caller that gets one
  // can go straight to check().
  auto endpoint_ok = check_endpoint(endpoint);
  if (!endpoint_ok) return endpoint_ok.failure();
  auto key = parse_minisign_pubkey_base64(pubkey_base64);
  if (!key) return key.failure();
  SelfUpdater u;
  u.key_ = *key;
  u.endpoint_ = std::move(endpoint);
  u.platform_key_ = std::move(platform_key);
  u.running_version_ = std::move(running_version);
  u.timeout_ = timeout;
  return u;
}

boost::asio::awaitable<Result<std::optional<UpdateRelease>>> SelfUpdater::check() {
  auto op = start_https_get(endpoint_, timeout_, "manifest");  // named: g++ 12 and co_await temporaries
  auto started = co_await std::move(op);
  if (!started) co_return started.failure();
  // A reference into `started`, which lives in the coroutine frame and so keeps the exchange alive
  // while the body is read.
  auto& x = started->first;
  auto body = co_await x->read_all();
  if (!body) co_return body.failure();
  co_return read_update_manifest(*body, platform_key_, running_version_);
}

boost::asio::awaitable<Result<void>> SelfUpdater::download_and_install(UpdateRelease release, fs::path install_folder,
                                                                       ChunkSink on_chunk) {
  // This address comes out of the manifest, so the endpoint's own https check says nothing about
  // it.
  if (!is_https(release.url)) co_return fail("the package address is not https: " + release.url);
  // The field is base64 around the text of the signature file, hence decoding first and parsing
  // second. The signature and the install folder are both checked before the request, so a bad one
  // costs no download.
  auto sig_text = base64_decode_strict(release.signature);
  if (!sig_text) co_return fail("the package signature is not valid base64: " + sig_text.error());
  auto signature = parse_minisign_signature(*sig_text);
  if (!signature) co_return fail("the package signature cannot be read: " + signature.error());
  auto target = check_install_folder(install_folder);
  if (!target) co_return target.failure();
  auto made = make_staging_folder(install_folder);
  if (!made) co_return made.failure();
  // Owns the folder from here on, for failed and successful installs alike. It has to outlive the
  // worker's job, which reads the package from it.
  StagingFolder staging{*made};
  const fs::path package = staging.path / "package.zip";

  auto op = start_https_get(release.url, timeout_, "package");
  auto started = co_await std::move(op);
  if (!started) co_return started.failure();
  auto& x = started->first;
  auto& head = started->second;
  const std::optional<std::uint64_t> total = head.content_length();
  // Only the owner may read it, and nothing here is executable.
  const int fd = open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) co_return fail(std::string("cannot create the package file: ") + std::strerror(errno));
  std::uint64_t received = 0;
  // Keeps the first failure of the loop instead of returning at once, so that the descriptor is
  // closed below in either case.
  Result<void> wrote;
  while (true) {
    auto piece = co_await x->read();
    if (!piece) {
      wrote = piece.failure();
      break;
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    wrote = write_all(fd, *piece);
    if (!wrote) break;
    received += piece->size();
    // Reported only after the piece is written, so progress never runs ahead of the file.
    if (on_chunk) on_chunk(piece->size(), total);
  }
  // A write error can surface as late as close(), so its result counts too, but it does not
  // replace an earlier failure.
  if (close(fd) != 0 && wrote) wrote = fail(std::string("cannot write the package: ") + std::strerror(errno));
  if (!wrote) co_return wrote;
  // Catches a body that stops early, such as 900 bytes of an announced 1000. Without an announced
  // length there is nothing to compare, and the signature check has to find the damage.
  if (total && received != *total) {
    co_return fail("the package ended after " + std::to_string(received) + " of " + std::to_string(*total) + " bytes");
  }

  // Verification, unpacking and the swap are file work: a blocking worker does them.
  const MinisignKey key = key_;
  const MinisignSignature sig = *signature;
  // Captures copies, including the local `key` in place of the member, so the job does not depend
  // on this object while it runs on another thread.
  auto work = [package, sig, key, staging_path = staging.path, install_folder]() -> Result<void> {
    auto verified = minisign_verify_file(package, sig, key);
    if (!verified) return verified;
    // Unpacked inside the staging folder: if unpacking fails, the swap has not begun and the
    // leftovers go with the folder.
    const fs::path unpacked = staging_path / "install";
    auto unpacked_ok = unpack_package(package, unpacked);
    if (!unpacked_ok) return unpacked_ok;
    return swap_in_package(unpacked, install_folder);
  };
  auto finish = run_blocking(std::move(work));
  co_return co_await std::move(finish);
}

}  // namespace vornale
