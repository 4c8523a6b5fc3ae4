#include "secrets/credential_store.hpp"

// The D-Bus level calls (item paths, many secrets in one call) are in the part of libsecret marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

// At most this many attribute reads are in flight on the bus at once.
constexpr std::size_t ATTRIBUTE_READS_IN_FLIGHT = 64;

// Reads the `account` attribute of many items over one connection, keeping several calls in flight.
class AccountReads {
 public:
  AccountReads(GDBusConnection* bus, const char* name, const std::vector<std::string>& paths,
               const std::string& service)
      : bus_(bus), name_(name), paths_(paths), service_(service) {}
  AccountReads(const AccountReads&) = delete;
  AccountReads& operator=(const AccountReads&) = delete;

  // path -> account for every item that still exists; the first failure otherwise.
  // The deadline bounds the wait for the store's next answer, not the whole pass: thousands of entries may
  // take longer than one call's deadline while the store answers all along.
  Result<std::unordered_map<std::string, std::string>> run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    cancellable_ = g_cancellable_new();
    GSource* watchdog = g_timeout_source_new(100);
    g_source_set_callback(watchdog, &AccountReads::check_progress, this, nullptr);
    g_source_attach(watchdog, context);
    last_answer_us_ = g_get_monotonic_time();
    while (next_ < paths_.size() && in_flight_ < ATTRIBUTE_READS_IN_FLIGHT) send();
    while (in_flight_ > 0) g_main_context_iteration(context, TRUE);
    g_source_destroy(watchdog);
    g_source_unref(watchdog);
    g_object_unref(cancellable_);
    cancellable_ = nullptr;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (error_) return store_failure(error_);
    return std::move(accounts_);
  }

 private:
  void send() {
    const std::string& path = paths_[next_++];
    ++in_flight_;
    auto* call = new std::pair<AccountReads*, const std::string*>(this, &path);
    g_dbus_connection_call(bus_, name_, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &AccountReads::answered, call);
  }

  static gboolean check_progress(gpointer data) {
    auto& self = *static_cast<AccountReads*>(data);
    const gint64 quiet_us = g_get_monotonic_time() - self.last_answer_us_;
    if (quiet_us > std::chrono::duration_cast<std::chrono::microseconds>(CREDENTIAL_DEADLINE).count())
      g_cancellable_cancel(self.cancellable_);
    return G_SOURCE_CONTINUE;
  }

  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<std::pair<AccountReads*, const std::string*>*>(data);
    AccountReads& self = *call->first;
    const std::string& path = *call->second;
    delete call;
    --self.in_flight_;
    self.last_answer_us_ = g_get_monotonic_time();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      self.take(path, reply);
      g_variant_unref(reply);
    } else if (item_gone(error)) {
      g_error_free(error);
    } else if (!self.error_) {
      self.error_ = error;
    } else {
      g_error_free(error);
    }
    if (!self.error_ && self.next_ < self.paths_.size()) self.send();
  }

  // An item removed between the search and this read.
  static bool item_gone(const GError* error) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string name = remote ? remote : "";
    g_free(remote);
    return name == "org.freedesktop.Secret.Error.NoSuchObject" || name == "org.freedesktop.DBus.Error.UnknownObject" ||
           name == "org.freedesktop.DBus.Error.UnknownMethod";
  }

  void take(const std::string& path, GVariant* reply) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}"))) {
      const gchar* service = nullptr;
      const gchar* account = nullptr;
      if (g_variant_lookup(boxed, "service", "&s", &service) && service_ == service &&
          g_variant_lookup(boxed, "account", "&s", &account)) {
        accounts_.emplace(path, account);
      }
    }
    g_variant_unref(boxed);
  }

  GDBusConnection* bus_;
  const char* name_;
  const std::vector<std::string>& paths_;
  const std::string& service_;
  GCancellable* cancellable_ = nullptr;  // owned while run() runs
  gint64 last_answer_us_ = 0;
  std::size_t next_ = 0;
  std::size_t in_flight_ = 0;
  GError* error_ = nullptr;
  std::unordered_map<std::string, std::string> accounts_;
};

// The object paths of the service's items, unlocking the locked ones (as a lookup would).
Result<std::vector<std::string>> item_paths(SecretService* store, const std::string& service) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  GError* error = nullptr;
  {
    Deadline deadline;
    secret_service_search_for_dbus_paths_sync(store, credential_schema(), attributes, deadline.cancellable(),
                                              &unlocked_raw, &locked_raw, &error);
  }
  g_hash_table_unref(attributes);
  Strv unlocked(unlocked_raw), locked(locked_raw);
  if (error) return store_failure(error);
  std::vector<std::string> paths;
  for (gchar** p = unlocked.get(); p && *p; ++p) paths.emplace_back(*p);
  if (locked && *locked) {
    gchar** opened_raw = nullptr;
    {
      Deadline deadline;
      secret_service_unlock_dbus_paths_sync(store, const_cast<const gchar**>(locked.get()), deadline.cancellable(),
                                            &opened_raw, &error);
    }
    Strv opened(opened_raw);
    if (error) return store_failure(error);
    for (gchar** p = opened.get(); p && *p; ++p) paths.emplace_back(*p);
  }
  return paths;
}

}  // namespace

Result<std::unordered_map<std::string, std::string>> credential_read_service(std::string_view service) {
  const std::string s(service);
  GError* error = nullptr;
  SecretService* raw_store = nullptr;
  {
    Deadline deadline;
    raw_store = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
  }
  if (!raw_store) return store_failure(error);
  std::unique_ptr<SecretService, GObjectUnref> store(raw_store);
  if (error) g_clear_error(&error);

  auto paths = item_paths(store.get(), s);
  if (!paths) return paths.failure();
  std::unordered_map<std::string, std::string> out;
  if (paths->empty()) return out;

  GDBusProxy* proxy = G_DBUS_PROXY(store.get());
  AccountReads reads(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), *paths, s);
  auto accounts = reads.run();
  if (!accounts) return accounts.failure();
  if (accounts->empty()) return out;

  std::vector<const gchar*> wanted;
  wanted.reserve(accounts->size() + 1);
  for (const auto& [path, account] : *accounts) wanted.push_back(path.c_str());
  wanted.push_back(nullptr);
  GHashTable* secrets = nullptr;
  {
    Deadline deadline;
    secrets =
        secret_service_get_secrets_for_dbus_paths_sync(store.get(), wanted.data(), deadline.cancellable(), &error);
  }
  if (!secrets) return store_failure(error);
  GHashTableIter it;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&it, secrets);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    const auto account = accounts->find(static_cast<const char*>(key));
    if (account == accounts->end() || !value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(static_cast<SecretValue*>(value), &length);
    // Two entries under one account (written by another program): the first one found is kept.
    out.emplace(account->second, std::string(bytes, length));
  }
  g_hash_table_unref(secrets);  // frees the values, wiping their memory
  return out;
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
