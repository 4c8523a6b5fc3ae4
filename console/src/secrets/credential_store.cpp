#include "secrets/credential_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vornale {

namespace {

const SecretSchema* credential_schema() {
  // Entries are matched by their two attributes only, so other programs' schema names cannot hide them.
  static const SecretSchema schema = {
      CREDENTIAL_SCHEMA_NAME,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Cancels its GCancellable when the deadline passes before the guarded call returns.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()), watchdog_([this] { watch(); }) {}
  ~Deadline() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  void watch() {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, CREDENTIAL_DEADLINE, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }
  GCancellable* cancellable_;  // owned
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// The store's failure text; the error is freed. A cancelled call is reported as the deadline it missed.
Failure store_failure(GError* error) {
  std::string text = CREDENTIAL_ERROR_PREFIX;
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    text += "no answer within " + std::to_string(CREDENTIAL_DEADLINE.count()) + " ms";
  } else {
    text += error && error->message ? error->message : "unknown error";
  }
  if (error) g_error_free(error);
  return fail(std::move(text));
}

}  // namespace

Result<std::optional<std::string>> credential_read(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  Deadline deadline;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(credential_schema(), deadline.cancellable(), &error, "service",
                                              s.c_str(), "account", a.c_str(), nullptr);
  if (error) {
    if (secret) secret_password_free(secret);
    return store_failure(error);
  }
  if (!secret) return std::optional<std::string>();
  std::optional<std::string> value(secret);
  secret_password_free(secret);  // wipes the copy libsecret made
  return value;
}

Result<void> credential_write(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string s(service), a(account), value(secret);
  const std::string label = s + " " + a;
  Deadline deadline;
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), deadline.cancellable(), &error, "service", s.c_str(),
                                                 "account", a.c_str(), nullptr);
  if (!ok || error) return store_failure(error);
  return {};
}

Result<void> credential_remove(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  Deadline deadline;
  GError* error = nullptr;
  secret_password_clear_sync(credential_schema(), deadline.cancellable(), &error, "service", s.c_str(), "account",
                             a.c_str(), nullptr);
  if (error) return store_failure(error);
  return {};
}

Result<void> credential_store_reachable(std::string_view service) {
  // A lookup of an account no record uses: it crosses the bus and the store like any real read.
  auto r = credential_read(service, "\x01reachability-check");
  if (!r) return r.failure();
  return {};
}

}  // namespace vornale
