#include "secrets/credential_store.hpp"

// The D-Bus level calls (item paths, many secrets in one call) are in the part of libsecret marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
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

// The store's failure text; the error is freed. A cancelled call is reported as the deadline it missed, and a
// refusal because of a locked collection says so.
Failure store_failure(GError* error) {
  std::string text = CREDENTIAL_ERROR_PREFIX;
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    text += "no answer within " + std::to_string(CREDENTIAL_DEADLINE.count()) + " ms";
  } else {
    text += error && error->message ? error->message : "unknown error";
    if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) text += CREDENTIAL_LOCKED_SUFFIX;
  }
  if (error) g_error_free(error);
  return fail(std::move(text));
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;
using Store = std::unique_ptr<SecretService, GObjectUnref>;

// An item removed between the search and this call.
bool item_gone(const GError* error) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  const std::string name = remote ? remote : "";
  g_free(remote);
  return name == "org.freedesktop.Secret.Error.NoSuchObject" || name == "org.freedesktop.DBus.Error.UnknownObject" ||
         name == "org.freedesktop.DBus.Error.UnknownMethod";
}

// The connection to the Secret Service with a session for secrets (libsecret shares one per process).
Result<Store> open_store() {
  GError* error = nullptr;
  SecretService* store = nullptr;
  {
    Deadline deadline;
    store = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
  }
  if (!store) return store_failure(error);
  if (error) g_clear_error(&error);
  return Store(store);
}

// The object paths of the entries of `service` (and `account`, when given), unlocking the locked ones, which may
// ask the user. An entry that stays locked fails the whole search: leaving it out would read as "no entry".
Result<std::vector<std::string>> item_paths(SecretService* store, const std::string& service,
                                            const std::string* account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  if (account) g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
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
      // Answers without an error when the prompt could not be shown or was dismissed: what stays locked is
      // simply missing from `opened`.
      secret_service_unlock_dbus_paths_sync(store, const_cast<const gchar**>(locked.get()), deadline.cancellable(),
                                            &opened_raw, &error);
    }
    Strv opened(opened_raw);
    if (error) return store_failure(error);
    const guint opened_count = opened ? g_strv_length(opened.get()) : 0;
    if (opened_count < g_strv_length(locked.get())) return fail(CREDENTIAL_LOCKED_TEXT);
    for (gchar** p = opened.get(); p && *p; ++p) paths.emplace_back(*p);
  }
  return paths;
}

}  // namespace

Result<std::optional<std::string>> credential_read(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  auto store = open_store();
  if (!store) return store.failure();
  auto paths = item_paths(store->get(), s, &a);
  if (!paths) return paths.failure();
  if (paths->empty()) return std::optional<std::string>();
  GError* error = nullptr;
  SecretValue* secret = nullptr;
  {
    Deadline deadline;
    secret = secret_service_get_secret_for_dbus_path_sync(store->get(), paths->front().c_str(),
                                                          deadline.cancellable(), &error);
  }
  if (error) {
    if (secret) secret_value_unref(secret);
    return store_failure(error);
  }
  // The store leaves out the secret of an item that was locked again since it was unlocked above.
  if (!secret) return fail(CREDENTIAL_LOCKED_TEXT);
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  std::optional<std::string> value(std::string(bytes, length));
  secret_value_unref(secret);  // wipes the copy libsecret made
  return value;
}

namespace {

// Many asynchronous store calls on the calling thread, at most a few in flight at once. The deadline bounds the
// wait for the store's next answer, not the whole pass: thousands of entries may take far longer than one call's
// deadline while the store answers all along.
class CallsInFlight {
 public:
  // Starts call `job` with this cancellable, to answer through `done(source, result, data)`.
  using Start = std::function<void(std::size_t job, GCancellable*, GAsyncReadyCallback done, gpointer data)>;
  // Takes call `job`'s answer; a GError it returns (owned) ends the pass with that failure.
  using Finish = std::function<GError*(std::size_t job, GObject* source, GAsyncResult* result)>;

  CallsInFlight(std::size_t jobs, std::size_t in_flight, Start start, Finish finish)
      : jobs_(jobs), limit_(in_flight), start_(std::move(start)), finish_(std::move(finish)) {}
  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;

  Result<void> run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    cancellable_ = g_cancellable_new();
    GSource* watchdog = g_timeout_source_new(100);
    g_source_set_callback(watchdog, &CallsInFlight::check_progress, this, nullptr);
    g_source_attach(watchdog, context);
    last_answer_us_ = g_get_monotonic_time();
    while (next_ < jobs_ && in_flight_ < limit_) send();
    while (in_flight_ > 0) g_main_context_iteration(context, TRUE);
    g_source_destroy(watchdog);
    g_source_unref(watchdog);
    g_object_unref(cancellable_);
    cancellable_ = nullptr;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (error_) return store_failure(error_);
    return {};
  }

 private:
  struct Call {
    CallsInFlight* self;
    std::size_t job;
  };

  void send() {
    ++in_flight_;
    auto* call = new Call{this, next_};
    start_(next_++, cancellable_, &CallsInFlight::answered, call);
  }

  static gboolean check_progress(gpointer data) {
    auto& self = *static_cast<CallsInFlight*>(data);
    const gint64 quiet_us = g_get_monotonic_time() - self.last_answer_us_;
    if (quiet_us > std::chrono::duration_cast<std::chrono::microseconds>(CREDENTIAL_DEADLINE).count())
      g_cancellable_cancel(self.cancellable_);
    return G_SOURCE_CONTINUE;
  }

  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    CallsInFlight& self = *call->self;
    const std::size_t job = call->job;
    delete call;
    --self.in_flight_;
    self.last_answer_us_ = g_get_monotonic_time();
    if (GError* error = self.finish_(job, source, result)) {
      if (!self.error_) self.error_ = error;
      else g_error_free(error);
    }
    if (!self.error_ && self.next_ < self.jobs_) self.send();
  }

  std::size_t jobs_;
  std::size_t limit_;
  Start start_;
  Finish finish_;
  GCancellable* cancellable_ = nullptr;  // owned while run() runs
  gint64 last_answer_us_ = 0;
  std::size_t next_ = 0;
  std::size_t in_flight_ = 0;
  GError* error_ = nullptr;
};

// At most this many attribute reads are in flight on the bus at once.
constexpr std::size_t ATTRIBUTE_READS_IN_FLIGHT = 64;
// Secrets are fetched this many per call, a few calls in flight: the store takes longer per secret the more
// entries it holds, and one call for ten thousand of them outlasts any sensible deadline.
constexpr std::size_t SECRETS_PER_CALL = 64;
constexpr std::size_t SECRET_CALLS_IN_FLIGHT = 4;

// path -> account for every item of the service that still exists, reading the items' attributes over one
// connection.
Result<std::unordered_map<std::string, std::string>> read_accounts(GDBusConnection* bus, const char* name,
                                                                    const std::vector<std::string>& paths,
                                                                    const std::string& service) {
  std::unordered_map<std::string, std::string> accounts;
  auto take = [&](const std::string& path, GVariant* reply) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}"))) {
      const gchar* item_service = nullptr;
      const gchar* account = nullptr;
      if (g_variant_lookup(boxed, "service", "&s", &item_service) && service == item_service &&
          g_variant_lookup(boxed, "account", "&s", &account)) {
        accounts.emplace(path, account);
      }
    }
    g_variant_unref(boxed);
  };
  CallsInFlight reads(
      paths.size(), ATTRIBUTE_READS_IN_FLIGHT,
      [&](std::size_t job, GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        g_dbus_connection_call(bus, name, paths[job].c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, data);
      },
      [&](std::size_t job, GObject* source, GAsyncResult* result) -> GError* {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          take(paths[job], reply);
          g_variant_unref(reply);
          return nullptr;
        }
        if (item_gone(error)) {
          g_error_free(error);
          return nullptr;
        }
        return error;
      });
  if (auto r = reads.run(); !r) return r.failure();
  return accounts;
}

// account -> secret for the items found, fetched in slices over the store's session.
Result<std::unordered_map<std::string, std::string>> read_secrets(
    SecretService* store, const std::unordered_map<std::string, std::string>& accounts) {
  std::vector<const gchar*> wanted;
  wanted.reserve(accounts.size());
  for (const auto& [path, account] : accounts) wanted.push_back(path.c_str());
  const std::size_t calls = (wanted.size() + SECRETS_PER_CALL - 1) / SECRETS_PER_CALL;
  std::vector<std::vector<const gchar*>> slices(calls);
  for (std::size_t i = 0; i < calls; ++i) {
    const std::size_t from = i * SECRETS_PER_CALL;
    const std::size_t to = std::min(wanted.size(), from + SECRETS_PER_CALL);
    slices[i].assign(wanted.begin() + static_cast<std::ptrdiff_t>(from), wanted.begin() + static_cast<std::ptrdiff_t>(to));
    slices[i].push_back(nullptr);
  }
  std::unordered_map<std::string, std::string> out;
  CallsInFlight fetches(
      calls, SECRET_CALLS_IN_FLIGHT,
      [&](std::size_t job, GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_get_secrets_for_dbus_paths(store, slices[job].data(), cancellable, done, data);
      },
      [&](std::size_t, GObject*, GAsyncResult* result) -> GError* {
        GError* error = nullptr;
        GHashTable* secrets = secret_service_get_secrets_for_dbus_paths_finish(store, result, &error);
        if (!secrets) return error;
        GHashTableIter it;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&it, secrets);
        while (g_hash_table_iter_next(&it, &key, &value)) {
          const auto account = accounts.find(static_cast<const char*>(key));
          if (account == accounts.end() || !value) continue;
          gsize length = 0;
          const gchar* bytes = secret_value_get(static_cast<SecretValue*>(value), &length);
          // Two entries under one account (written by another program): the first one found is kept.
          out.emplace(account->second, std::string(bytes, length));
        }
        g_hash_table_unref(secrets);  // frees the values, wiping their memory
        return nullptr;
      });
  if (auto r = fetches.run(); !r) return r.failure();
  return out;
}

}  // namespace

Result<std::unordered_map<std::string, std::string>> credential_read_service(std::string_view service) {
  const std::string s(service);
  auto store = open_store();
  if (!store) return store.failure();
  auto paths = item_paths(store->get(), s, nullptr);
  if (!paths) return paths.failure();
  std::unordered_map<std::string, std::string> out;
  if (paths->empty()) return out;

  GDBusProxy* proxy = G_DBUS_PROXY(store->get());
  auto accounts = read_accounts(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), *paths, s);
  if (!accounts) return accounts.failure();
  if (accounts->empty()) return out;
  return read_secrets(store->get(), *accounts);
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
  auto store = open_store();
  if (!store) return store.failure();
  // Found and unlocked first: libsecret's own clear answers success while a locked entry stays in place.
  auto paths = item_paths(store->get(), s, &a);
  if (!paths) return paths.failure();
  for (const auto& path : *paths) {
    GError* error = nullptr;
    {
      Deadline deadline;
      secret_service_delete_item_dbus_path_sync(store->get(), path.c_str(), deadline.cancellable(), &error);
    }
    if (error && !item_gone(error)) return store_failure(error);
    if (error) g_error_free(error);
  }
  return {};
}

Result<void> credential_store_reachable(std::string_view service) {
  // A lookup of an account no record uses: it crosses the bus and the store like any real read.
  auto r = credential_read(service, "\x01reachability-check");
  if (!r) return r.failure();
  return {};
}

}  // namespace vornale
