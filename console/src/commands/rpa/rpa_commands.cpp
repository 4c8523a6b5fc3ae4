// The automation store's command entries: each reads its arguments in order, then calls its handler.
#include "commands/families.hpp"
#include "commands/rpa/keyring_model_keys.hpp"
#include "commands/rpa/model_endpoint.hpp"
#include "commands/rpa/rpa_ai_model.hpp"
#include "commands/rpa/rpa_gestures.hpp"
#include "commands/rpa/rpa_runs.hpp"
#include "commands/rpa/rpa_small_stores.hpp"
#include "commands/rpa/rpa_tasks.hpp"
#include "commands/rpa/rpa_workflows.hpp"
#include "commands/rpa/task_history.hpp"

#include "support/runtime.hpp"

#include <array>

namespace vornale {

namespace {

// Shared by the rows of ROWS, sync and async alike, so a change here reaches the whole table at
// once.
constexpr std::uint8_t AUTOMATION = 8;
using S = std::string;

// Reads the six fields that create and update share. The a.ok() test covers whatever was read from
// the same Args before this call too, so an empty result means that some argument so far has
// failed, not necessarily one of these six.
std::optional<WorkflowFields> workflow_fields(Args& a) {
  auto name = a.get<S>("name");
  auto description = a.get<S>("description");
  auto vars = a.get<S>("varsJson");
  auto jitter = a.get<S>("jitterJson");
  auto on_error = a.get<S>("onStepError");
  auto max_retry = a.get<std::int64_t>("maxRetry");
  if (!a.ok()) return std::nullopt;
  return WorkflowFields{*name, *description, *vars, *jitter, *on_error, *max_retry};
}

// dslJson is read after the shared fields, and one a.ok() then covers both. Once it holds,
// workflow_fields has returned a value, because nothing but a failed a.ok() makes it return empty,
// so *fields needs no test of its own.
Reply workflow_create(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto fields = workflow_fields(a);
  auto dsl = a.get<S>("dslJson");
  if (!a.ok()) return a.failure();
  return rpa_workflow_create(*db, *fields, *dsl);
}
// Takes no dslJson: an update touches the descriptive fields, while the workflow's DSL goes
// through workflow_save_dsl or workflow_publish_version. The id is read before the shared fields,
// which fixes its place in the reading order.
Reply workflow_update(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("id");
  auto fields = workflow_fields(a);
  if (!a.ok()) return a.failure();
  return rpa_workflow_update(*db, *id, *fields);
}

// Commands whose only argument is an id.
template <Result<Json> (*Handler)(AliasDb&, const S&)>
Reply by_id(Args& a) {
  // The handler is a template argument, so by_id<rpa_task_get> is itself a plain function taking
  // Args& and can stand in the constexpr table without a capture. A handler that needs a second
  // argument, or returns another type, cannot be used here and needs its own entry.
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("id");
  if (!a.ok()) return a.failure();
  return Handler(*db, *id);
}
// For handlers that need nothing but the database. a.ok() is still tested before *db is used,
// since fetching the state goes through the same Args as reading an argument.
template <Result<Json> (*Handler)(AliasDb&)>
Reply no_args(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) return a.failure();
  return Handler(*db);
}

Reply workflow_save_dsl(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("id");
  auto dsl = a.get<S>("dslJson");
  if (!a.ok()) return a.failure();
  return rpa_workflow_save_dsl(*db, *id, *dsl);
}
// The change note is a separate argument from the DSL and is read last; both are handed on as
// sent, with no check of their content at this level.
Reply workflow_publish_version(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("id");
  auto dsl = a.get<S>("dslJson");
  auto note = a.get<S>("changeNote");
  if (!a.ok()) return a.failure();
  return rpa_workflow_publish_version(*db, *id, *dsl, *note);
}

// Shared by task create and update. With a non-null workflow_id the argument workflowId is read as
// well, between name and workflowVersion; with null it is not looked at. The caller must test
// a.ok() before dereferencing what was written there, since it can be empty after a failed read.
std::optional<TaskFields> task_fields(Args& a, std::optional<S>* workflow_id) {
  auto name = a.get<S>("name");
  if (workflow_id) *workflow_id = a.get<S>("workflowId");
  auto version = a.get<std::int64_t>("workflowVersion");
  auto targets = a.get<S>("targetsJson");
  auto schedule = a.get<S>("scheduleJson");
  auto policy = a.get<S>("policyJson");
  if (!a.ok()) return std::nullopt;
  return TaskFields{*name, *version, *targets, *schedule, *policy};
}
// workflow_id is filled by task_fields rather than returned in TaskFields, because only creation
// passes it on. It is dereferenced after a.ok(), like the others.
Reply task_create(Args& a) {
  auto db = a.state<AliasDb>("db");
  std::optional<S> workflow_id;
  auto fields = task_fields(a, &workflow_id);
  auto enabled = a.get<bool>("enabled");
  if (!a.ok()) return a.failure();
  return rpa_task_create(*db, *workflow_id, *fields, *enabled);
}
Reply task_update(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("id");
  // The null pointer means that a workflowId sent with an update is not read, so this command
  // cannot move a task to another workflow.
  auto fields = task_fields(a, nullptr);
  if (!a.ok()) return a.failure();
  return rpa_task_update(*db, *id, *fields);
}
Reply task_set_enabled(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("id");
  auto enabled = a.get<bool>("enabled");
  // Read as a plain argument and not as an optional one, so it is asked for when the task is being
  // enabled as well as when it is being disabled.
  auto reason = a.get<S>("disabledReason");
  if (!a.ok()) return a.failure();
  return rpa_task_set_enabled(*db, *id, *enabled, *reason);
}
Reply task_mark_fired(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("id");
  // Two layers: the outer one tells whether the reading worked, the inner one whether a time was
  // given. *next below is therefore still an optional, and an absent nextFireAt reaches the
  // handler as an empty value and not as a failure.
  auto next = a.get_optional<S>("nextFireAt");
  if (!a.ok()) return a.failure();
  return rpa_task_mark_fired(*db, *id, *next);
}

// taskId is optional, so a run can be started straight from a workflow with no task behind it;
// rpa_run_finish then finds no failure count to update. The machine list may be empty as far as
// this entry goes: rpa_run_start is what refuses it.
Reply run_start(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto task_id = a.get_optional<S>("taskId");
  auto workflow_id = a.get<S>("workflowId");
  auto version = a.get<std::int64_t>("workflowVersion");
  auto trigger = a.get<S>("triggerType");
  auto machines = a.get<std::vector<S>>("machines");
  if (!a.ok()) return a.failure();
  return rpa_run_start(*db, RunStart{*task_id, *workflow_id, *version, *trigger, *machines});
}
Reply run_machine_finish(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("runMachineId");
  auto status = a.get<S>("status");
  auto summary = a.get<S>("errorSummary");
  auto duration = a.get<std::int64_t>("durationMs");
  if (!a.ok()) return a.failure();
  return rpa_run_machine_finish(*db, *id, *status, *summary, *duration);
}
// machineOk is the caller's own count. The handler stores it as given and does not work it out
// from the run's machine rows.
Reply run_finish(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("runId");
  auto status = a.get<S>("status");
  auto ok = a.get<std::int64_t>("machineOk");
  auto duration = a.get<std::int64_t>("durationMs");
  if (!a.ok()) return a.failure();
  return rpa_run_finish(*db, *id, *status, *ok, *duration);
}
Reply step_log_append(Args& a) {
  auto db = a.state<AliasDb>("db");
  // Each element is decoded by JsonRead<StepLogInput> in rpa_runs.cpp, which fills in stepPath and
  // attempt when they are left out, so those defaults are already in place when the handler sees
  // the list.
  auto logs = a.get<std::vector<StepLogInput>>("logs");
  if (!a.ok()) return a.failure();
  return rpa_step_log_append(*db, *logs);
}
Reply run_list(Args& a) {
  auto db = a.state<AliasDb>("db");
  // Not range-checked here: rpa_run_list brings it into 1 to 200, so 0 or a huge number gives a
  // shorter list and not an error.
  auto limit = a.get<std::int64_t>("limit");
  if (!a.ok()) return a.failure();
  return rpa_run_list(*db, *limit);
}
Reply run_detail(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("runId");
  if (!a.ok()) return a.failure();
  return rpa_run_detail(*db, *id);
}
Reply step_logs(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("runMachineId");
  if (!a.ok()) return a.failure();
  return rpa_step_logs(*db, *id);
}

Reply gesture_create(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto name = a.get<S>("name");
  auto payload = a.get<S>("payloadJson");
  // An absent device is passed on as an empty optional, and rpa_gesture_create stores it as empty
  // text.
  auto device = a.get_optional<S>("sourceDevice");
  if (!a.ok()) return a.failure();
  return rpa_gesture_create(*db, *name, *payload, *device);
}
Reply gesture_rename(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto id = a.get<S>("id");
  auto name = a.get<S>("name");
  if (!a.ok()) return a.failure();
  return rpa_gesture_rename(*db, *id, *name);
}

Reply group_create(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto name = a.get<S>("name");
  auto machines = a.get<S>("machinesJson");
  if (!a.ok()) return a.failure();
  return rpa_group_create(*db, *name, *machines);
}
Reply selector_upsert(Args& a) {
  auto db = a.state<AliasDb>("db");
  // Optional in both the upsert and the list command; the handler receives the empty value itself
  // and decides what it means.
  auto pkg = a.get_optional<S>("appPkg");
  auto kind = a.get<S>("kind");
  auto name = a.get<S>("name");
  auto payload = a.get<S>("payloadJson");
  auto source = a.get<S>("source");
  if (!a.ok()) return a.failure();
  return rpa_selector_memory_upsert(*db, *pkg, *kind, *name, *payload, *source);
}
Reply selector_list(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto pkg = a.get_optional<S>("appPkg");
  if (!a.ok()) return a.failure();
  return rpa_selector_memory_list(*db, *pkg);
}
Reply alias_upsert(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto alias = a.get<S>("alias");
  auto pkg = a.get<S>("pkg");
  auto source = a.get<S>("source");
  if (!a.ok()) return a.failure();
  return rpa_app_alias_upsert(*db, *alias, *pkg, *source);
}
Reply setting_get(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto key = a.get<S>("key");
  if (!a.ok()) return a.failure();
  return rpa_setting_get(*db, *key);
}
Reply setting_set(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto key = a.get<S>("key");
  auto value = a.get<S>("valueJson");
  if (!a.ok()) return a.failure();
  return rpa_setting_set(*db, *key, *value);
}

Reply history_save(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto scope = a.get<S>("scope");
  // The tasks stay as raw JSON values at this point, so their shape is a matter for
  // task_history_save and not for the argument reading.
  auto tasks = a.get<std::vector<Json>>("tasks");
  if (!a.ok()) return a.failure();
  return task_history_save(*db, *scope, *tasks);
}
Reply history_list(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto scope = a.get<S>("scope");
  auto query = a.get<HistoryQuery>("query");
  if (!a.ok()) return a.failure();
  return task_history_list(*db, *scope, *query);
}
Reply history_get(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto scope = a.get<S>("scope");
  auto id = a.get<S>("id");
  if (!a.ok()) return a.failure();
  return task_history_get(*db, *scope, *id);
}
Reply history_mark_read(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto scope = a.get<S>("scope");
  auto read_at = a.get<std::int64_t>("readAt");
  if (!a.ok()) return a.failure();
  return task_history_mark_read(*db, *scope, *read_at);
}

// The desktop keyring unless another store is registered (tests).
std::shared_ptr<ModelKeyStore> model_keys(Args& a) {
  // a.app() can be null, and a registered state can hold no store; either way the code falls
  // through to a new KeyringModelKeys, so the result is never null. The shared pointer keeps the
  // store alive for the caller while the blocking work uses it.
  auto state = a.app() ? a.app()->states().try_get<ModelKeyStoreState>() : nullptr;
  if (state && state->store) return state->store;
  return std::make_shared<KeyringModelKeys>();
}

// Answers the stored config text and whether a key is present, never the key itself. It works in
// stages: read the row, parse the connection, read the key binding, normalise the base URL, and
// only then ask the key store on a blocking worker. Args is held by reference, so it must outlive
// the coroutine's start; it is not used after the co_await.
boost::asio::awaitable<Reply> ai_config_get(Args& a) {
  auto db = a.state<AliasDb>("db");
  if (!a.ok()) co_return a.failure();
  auto keys = model_keys(a);
  // The lambda exists to bound the lock: it is released on return, before rpa_ai_key_binding takes
  // the database lock for itself and well before the coroutine suspends. Its three results are a
  // failure, an empty optional for no row, and the stored text.
  auto config = [&]() -> Result<std::optional<std::string>> {
    auto lock = db->db.lock();
    if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
    auto st = (*lock)->prepare("SELECT value_json FROM rpa_setting WHERE key=?1");
    if (!st) return st.failure();
    st->bind(1, AI_CONFIG_KEY);
    auto row = st->step();
    if (!row) return row.failure();
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->text(0));
  }();
  if (!config) co_return config.failure();
  Json reply = Json::object();
  // Both keys are set up front so that the early returns below still answer a complete object: no
  // saved config gives config null and hasSk false.
  reply["config"] = nullptr;
  reply["hasSk"] = false;
  if (!*config) co_return reply;
  // The text goes back as one JSON string, exactly as stored; it is not parsed into an object for
  // the page.
  reply["config"] = **config;
  auto conn = read_model_connection(**config);
  // A config that cannot be read as a connection is still returned, with hasSk false, so the page
  // can show it. A base URL that parses but cannot be normalised is different: that fails the
  // whole command below.
  if (!conn) co_return reply;
  auto binding = rpa_ai_key_binding(*db, "模型配置暂不可读");
  if (!binding) co_return binding.failure();
  auto endpoint = normalize_model_base_url(conn->base_url);
  if (!endpoint) co_return endpoint.failure();
  // These names are captured by reference. That holds because they live in the coroutine frame,
  // which stays alive while the co_await is pending.
  const std::optional<Json>& bound = *binding;
  const std::string& ep = *endpoint;
  // Turns an exception from the worker into an ordinary failure reply, so that it does not leave
  // the coroutine.
  try {
    reply["hasSk"] = co_await run_blocking([&] { return rpa_ai_sk_present(*keys, bound, ep); });
  } catch (...) {
    co_return fail("模型凭据状态读取失败");
  }
  co_return reply;
}

// Checks the config before any blocking work starts, so a bad base URL is answered without
// touching the key store or the database. The save then gets both the base URL as written and the
// endpoint derived from it.
boost::asio::awaitable<Reply> ai_config_set(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto config = a.get<S>("configJson");
  auto key = a.get<S>("sk");
  if (!a.ok()) co_return a.failure();
  auto keys = model_keys(a);
  auto endpoint = rpa_ai_config_check(*config);
  if (!endpoint) co_return endpoint.failure();
  // Parses the same text a second time and dereferences the result untested. It relies on
  // rpa_ai_config_check having failed for text that read_model_connection cannot read; keep the
  // two in step if either changes.
  const std::string base = read_model_connection(*config)->base_url;
  try {
    co_return co_await run_blocking([&] { return rpa_ai_config_save(*db, *keys, *key, base, *config, *endpoint); });
  } catch (...) {
    co_return fail("模型配置保存失败");
  }
}

boost::asio::awaitable<Reply> ai_sk_get(Args& a) {
  auto db = a.state<AliasDb>("db");
  auto expected = a.get_optional<S>("expectedBase");
  if (!a.ok()) co_return a.failure();
  auto keys = model_keys(a);
  // An absent expectedBase is handed on as an empty optional; comparing it with what is stored is
  // left to rpa_ai_sk_read.
  const std::optional<S>& base = *expected;
  try {
    co_return co_await run_blocking([&] { return rpa_ai_sk_read(*db, *keys, base); });
  } catch (...) {
    co_return fail("模型凭据读取失败");
  }
}

// The name in each row is what a caller asks for, so renaming one breaks its callers even though
// the code still compiles. The three coroutines use async_command and the rest sync_command. The
// array's size is deduced, so adding a row needs no count to be changed.
constexpr std::array ROWS = {
    sync_command("rpa_workflow_create", AUTOMATION, workflow_create),
    sync_command("rpa_workflow_update", AUTOMATION, workflow_update),
    sync_command("rpa_workflow_delete", AUTOMATION, by_id<rpa_workflow_delete>),
    sync_command("rpa_workflow_list", AUTOMATION, no_args<rpa_workflow_list>),
    sync_command("rpa_workflow_get", AUTOMATION, by_id<rpa_workflow_get>),
    sync_command("rpa_workflow_save_dsl", AUTOMATION, workflow_save_dsl),
    sync_command("rpa_workflow_publish_version", AUTOMATION, workflow_publish_version),
    sync_command("rpa_workflow_versions", AUTOMATION, by_id<rpa_workflow_versions>),
    sync_command("rpa_workflow_get_dsl", AUTOMATION, by_id<rpa_workflow_get_dsl>),
    sync_command("rpa_task_create", AUTOMATION, task_create),
    sync_command("rpa_task_update", AUTOMATION, task_update),
    sync_command("rpa_task_delete", AUTOMATION, by_id<rpa_task_delete>),
    sync_command("rpa_task_list", AUTOMATION, no_args<rpa_task_list>),
    sync_command("rpa_task_get", AUTOMATION, by_id<rpa_task_get>),
    sync_command("rpa_task_set_enabled", AUTOMATION, task_set_enabled),
    sync_command("rpa_task_mark_fired", AUTOMATION, task_mark_fired),
    sync_command("rpa_run_start", AUTOMATION, run_start),
    sync_command("rpa_run_machine_finish", AUTOMATION, run_machine_finish),
    sync_command("rpa_run_finish", AUTOMATION, run_finish),
    sync_command("rpa_step_log_append", AUTOMATION, step_log_append),
    sync_command("rpa_run_list", AUTOMATION, run_list),
    sync_command("rpa_run_detail", AUTOMATION, run_detail),
    sync_command("rpa_step_logs", AUTOMATION, step_logs),
    sync_command("rpa_gesture_list", AUTOMATION, no_args<rpa_gesture_list>),
    sync_command("rpa_gesture_create", AUTOMATION, gesture_create),
    sync_command("rpa_gesture_rename", AUTOMATION, gesture_rename),
    sync_command("rpa_gesture_delete", AUTOMATION, by_id<rpa_gesture_delete>),
    sync_command("rpa_gesture_mark_used", AUTOMATION, by_id<rpa_gesture_mark_used>),
    sync_command("rpa_group_create", AUTOMATION, group_create),
    sync_command("rpa_group_list", AUTOMATION, no_args<rpa_group_list>),
    sync_command("rpa_group_delete", AUTOMATION, by_id<rpa_group_delete>),
    sync_command("rpa_selector_memory_upsert", AUTOMATION, selector_upsert),
    sync_command("rpa_selector_memory_hit", AUTOMATION, by_id<rpa_selector_memory_hit>),
    sync_command("rpa_selector_memory_list", AUTOMATION, selector_list),
    sync_command("rpa_app_alias_upsert", AUTOMATION, alias_upsert),
    sync_command("rpa_app_alias_list", AUTOMATION, no_args<rpa_app_alias_list>),
    sync_command("rpa_setting_get", AUTOMATION, setting_get),
    sync_command("rpa_setting_set", AUTOMATION, setting_set),
    sync_command("rpa_cleanup", AUTOMATION, no_args<rpa_cleanup>),
    async_command("rpa_ai_config_get", AUTOMATION, ai_config_get),
    async_command("rpa_ai_config_set", AUTOMATION, ai_config_set),
    async_command("rpa_ai_sk_get", AUTOMATION, ai_sk_get),
    sync_command("task_history_save", AUTOMATION, history_save),
    sync_command("task_history_list", AUTOMATION, history_list),
    sync_command("task_history_get", AUTOMATION, history_get),
    sync_command("task_history_mark_read", AUTOMATION, history_mark_read),
};

}  // namespace

// The span points into ROWS, which has static storage, so it stays valid after the return and
// callers need no copy.
std::span<const CommandRow> rpa_commands() { return ROWS; }

}  // namespace vornale
