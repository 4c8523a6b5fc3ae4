/*
 * Keeps gesture runs in the main database and reads them back as history. A save takes a snapshot
 * of the run, builds the row texts, and only then locks the database and writes the run and its
 * devices in one transaction. The periodic loop, the driver's last save and the save at exit all
 * go through gesture_run_persist, whose per-run mutex puts them in order. History and dismissal
 * work on the stored rows alone and do not touch the runs in memory.
 */
#include "gesture/gesture_persist.hpp"

#include "db/row_read.hpp"
#include "db/transaction.hpp"
#include "gesture/gesture_clock.hpp"
#include "support/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <thread>

namespace vornale {

namespace asio = boost::asio;

namespace {

// The ended phases are compared one by one: an IN list builds a temporary table on every execution, which
// took most of a save's time while the main database was held.
const char* const RUN_UPSERT = R"sql(
INSERT INTO rpa_gesture_run (id, gesture_name, options_json, targets_json, status, total_rounds, total_actions,
                             finished_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7,
        CASE WHEN ?5 = 'stopped' OR ?5 = 'failed' OR ?5 = 'interrupted' THEN datetime('now','localtime') END)
ON CONFLICT(id) DO UPDATE SET
  status = excluded.status,
  total_rounds = excluded.total_rounds,
  total_actions = excluded.total_actions,
  finished_at = COALESCE(rpa_gesture_run.finished_at,
                         CASE WHEN excluded.status = 'stopped' OR excluded.status = 'failed'
                                   OR excluded.status = 'interrupted'
                              THEN datetime('now','localtime') END)
)sql";

// Keyed by run_id and device_name, so the repeated saves of a run update its device rows in place
// instead of adding new ones.
const char* const DEVICE_UPSERT = R"sql(
INSERT INTO rpa_gesture_run_device (run_id, device_name, host_ip, label, status, rounds, actions, fails,
                                    error_summary, last_round_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, CASE WHEN ?6 > 0 THEN datetime('now','localtime') END)
ON CONFLICT(run_id, device_name) DO UPDATE SET
  status = excluded.status,
  rounds = excluded.rounds,
  actions = excluded.actions,
  fails = excluded.fails,
  error_summary = excluded.error_summary
)sql";

// The phases for which RUN_UPSERT sets finished_at. "stopping" is not among them, as its devices
// may still be counting rounds.
bool final_phase(const std::string& phase) {
  return phase == "stopped" || phase == "failed" || phase == "interrupted";
}

// Every value a save writes that can change, in one text: equal texts write equal rows. The run's name,
// options and targets are fixed from its first save.
std::string saved_values(const GestureRunSnapshot& s) {
  std::string out;
  // The length prefix keeps neighbouring values apart: "ab","c" becomes 2:ab1:c and "a","bc"
  // becomes 1:a2:bc, where plain joining would make both abc.
  auto add = [&out](std::string_view v) {
    out += std::to_string(v.size());
    out += ':';
    out += v;
  };
  add(s.phase);
  for (const auto& d : s.devices) {
    for (std::string_view v : {std::string_view(d.machine), std::string_view(d.host_ip), std::string_view(d.label),
                               std::string_view(d.phase), std::string_view(d.message)}) {
      add(v);
    }
    add(std::to_string(d.round));
    add(std::to_string(d.fails));
  }
  return out;
}

// The run row's texts and totals, made before the main database is locked.
struct RunRow {
  std::string options_json, targets_json;
  std::int64_t total = 0;
};

RunRow run_row(const GestureRunSnapshot& s) {
  RunRow row{gesture_options_json(s.macro_name, s.payload_json), gesture_targets_json(s), 0};
  for (const auto& d : s.devices) row.total += d.round;
  return row;
}

// One transaction per save: the run row and its device rows reach the disk with one flush instead of one each,
// so the main database is held for milliseconds rather than a flush per device. A device row that fails is left
// out; a run row that fails, a failure that ends the transaction, or a failed commit leaves nothing of this
// save. True when it was committed.
bool write_snapshot(sqlite::Connection& db, const GestureRunSnapshot& s, const RunRow& row) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return false;
  auto run = db.prepare(RUN_UPSERT);
  if (!run) return false;
  run->bind(1, s.id).bind(2, s.macro_name).bind(3, row.options_json).bind(4, row.targets_json).bind(5, s.phase);
  // Rounds and actions are both stored as the sum of the devices' rounds: devices at 3 and 4
  // rounds give 7 for each.
  run->bind(6, row.total).bind(7, row.total);
  if (!run->run()) return false;
  auto dev = db.prepare(DEVICE_UPSERT);
  if (!dev) return false;
  for (const auto& d : s.devices) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before the binds for each device.
    dev->reset();
    dev->bind(1, s.id).bind(2, d.machine).bind(3, d.host_ip).bind(4, d.label).bind(5, d.phase);
    dev->bind(6, static_cast<std::int64_t>(d.round)).bind(7, static_cast<std::int64_t>(d.round));
    dev->bind(8, static_cast<std::int64_t>(d.fails));
    if (d.message.empty()) dev->bind_null(9);
    else dev->bind(9, d.message);
    // Some SQLite errors roll back the whole transaction by themselves. Going on after that would
    // commit each remaining device row on its own, without its run row, so the save is given up;
    // otherwise only this device is skipped.
    if (!dev->run() && !db.in_transaction()) return false;
  }
  return tx->commit().ok();
}

// The period is read anew on each pass and begins after the previous saves have finished, so
// passes do not overlap. A registry that is not there yet only skips the pass.
asio::awaitable<void> persist_loop(AppHandle* app) {
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, gesture_clock().persist_period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto registry = app->states().try_get<GestureRunRegistry>();
    if (!registry) continue;
    for (auto& run : gesture_run_list(*registry)) co_await gesture_run_persist_async(app, run);
  }
}

std::optional<std::string> text_or_null(const sqlite::Statement& st, int column) { return st.text_or_null(column); }

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// A payload that is valid JSON is stored unchanged; an empty or malformed one gives way to an
// object with just the macro name, such as {"macroName":"a"}. The replace handler matters because
// dump would otherwise throw on a name that is not valid UTF-8.
std::string gesture_options_json(const std::string& macro_name, const std::string& payload_json) {
  if (!payload_json.empty() && Json::accept(payload_json)) return payload_json;
  return Json{{"macroName", macro_name}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string gesture_targets_json(const GestureRunSnapshot& s) {
  Json out = Json::array();
  for (const auto& d : s.devices) out.push_back(Json{{"hostIp", d.host_ip}, {"label", d.label}, {"machine", d.machine}});
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void gesture_run_persist(AppHandle* app, const GestureRunPtr& run) {
  // Held from the snapshot to the commit. If it covered only the write, two savers could take
  // snapshots in one order and store them in the other.
  std::lock_guard one_at_a_time(run->save_mutex);
  auto snapshot = gesture_run_snapshot_now(*run);
  if (!snapshot || !app) return;
  std::string values;
  if (final_phase(snapshot->phase)) {
    values = saved_values(*snapshot);
    // An ended run stays in the periodic loop while it is registered; this spares the database a
    // rewrite of equal rows on each pass. The text holds at least the phase, so it never equals
    // the empty initial or cleared value.
    if (values == run->last_final_save) return;
  }
  auto db = app->states().try_get<AliasDb>();
  if (!db) return;
  // Built before the lock, so that making the JSON texts does not lengthen the time the database
  // is held.
  const RunRow row = run_row(*snapshot);
  auto lock = db->db.lock();
  if (!lock) return;
  const bool saved = write_snapshot(**lock, *snapshot, row);
  // A failed save clears the remembered text, so the next pass tries again. For a run that has not
  // ended the text is empty anyway, and it is saved on each pass.
  run->last_final_save = saved ? std::move(values) : std::string();
}

asio::awaitable<void> gesture_run_persist_async(AppHandle* app, GestureRunPtr run) {
  // Capturing by reference holds because run lives in this coroutine's frame, which stays
  // suspended until the worker is done.
  auto save = [app, &run] { gesture_run_persist(app, run); };
  co_await run_blocking(save);
}

void gesture_runs_save_at_exit(AppHandle& app, std::chrono::milliseconds round_wait) {
  auto registry = app.states().try_get<GestureRunRegistry>();
  if (!registry) return;
  const auto runs = gesture_run_list(*registry);
  // All runs are told to quit before the first wait; otherwise a later run could begin new rounds
  // while an earlier one is waited for.
  for (const auto& run : runs) run->quitting.store(true);
  // A round whose gesture reached the agent is counted a moment later, when the agent answers.
  const auto end = std::chrono::steady_clock::now() + round_wait;
  for (const auto& run : runs) {
    while (run->rounds_in_play.load() > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (const auto& run : runs) gesture_run_persist(&app, run);
}

void gesture_persist_loop(AppHandle& app) { Runtime::global().spawn(persist_loop(&app)); }

// Newest runs come first, and rowid settles runs with the same start time. One unreadable required
// column in a run or device fails the whole call, so a partial history is not returned.
Result<Json> gesture_run_history(AliasDb& db, std::uint32_t limit) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto& conn = **lock;
  auto runs = conn.prepare(
      "SELECT id, gesture_name, status, total_rounds, started_at, finished_at, stop_reason, options_json "
      "FROM rpa_gesture_run ORDER BY started_at DESC, rowid DESC LIMIT ?1");
  if (!runs) return runs.failure();
  runs->bind(1, static_cast<std::int64_t>(limit));
  auto devices = conn.prepare(
      "SELECT device_name, host_ip, label, status, rounds, fails, error_summary "
      "FROM rpa_gesture_run_device WHERE run_id = ?1 ORDER BY id");
  if (!devices) return devices.failure();
  Json out = Json::array();
  auto read = each_row(*runs, [&]() -> Result<void> {
    auto id = required_text(*runs, 0, "id");
    auto name = required_text(*runs, 1, "gesture_name");
    auto status = required_text(*runs, 2, "status");
    auto total = required_integer(*runs, 3, "total_rounds");
    auto started = required_text(*runs, 4, "started_at");
    auto options = required_text(*runs, 7, "options_json");
    for (const auto* r : {&id, &name, &status, &started, &options}) if (!*r) return r->failure();
    if (!total) return total.failure();
    Json record = Json::object();
    record["id"] = *id;
    record["gestureName"] = *name;
    record["status"] = *status;
    record["totalRounds"] = *total;
    record["startedAt"] = *started;
    record["finishedAt"] = nullable(text_or_null(*runs, 5));
    record["stopReason"] = nullable(text_or_null(*runs, 6));
    record["optionsJson"] = *options;
    Json list = Json::array();
    // The device statement is prepared once and reused for each run, so it has to be reset before
    // the next id is bound.
    devices->reset();
    devices->bind(1, *id);
    auto dev_read = each_row(*devices, [&]() -> Result<void> {
      auto machine = required_text(*devices, 0, "device_name");
      auto host = required_text(*devices, 1, "host_ip");
      auto label = required_text(*devices, 2, "label");
      auto dstatus = required_text(*devices, 3, "status");
      for (const auto* r : {&machine, &host, &label, &dstatus}) if (!*r) return r->failure();
      auto rounds = required_integer(*devices, 4, "rounds");
      if (!rounds) return rounds.failure();
      auto fails = required_integer(*devices, 5, "fails");
      if (!fails) return fails.failure();
      list.push_back(Json{{"machine", *machine}, {"hostIp", *host}, {"label", *label}, {"status", *dstatus},
                          {"rounds", *rounds}, {"fails", *fails}, {"errorSummary", nullable(text_or_null(*devices, 6))}});
      return {};
    });
    if (!dev_read) return dev_read;
    record["devices"] = std::move(list);
    out.push_back(std::move(record));
    return {};
  });
  if (!read) return read.failure();
  return out;
}

// Ends a stored run by hand. An "interrupted" run can still be dismissed and keeps its finished_at
// through the COALESCE; a run without one gets the current time.
Result<Json> gesture_run_dismiss(AliasDb& db, const std::string& run_id, const std::string& reason) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto& conn = **lock;
  auto st = conn.prepare(
      "UPDATE rpa_gesture_run SET status = 'stopped', stop_reason = ?2, "
      "finished_at = COALESCE(finished_at, datetime('now','localtime')) "
      "WHERE id = ?1 AND status NOT IN ('stopped', 'failed', 'success')");
  if (!st) return st.failure();
  st->bind(1, run_id).bind(2, reason);
  if (auto r = st->run(); !r) return r.failure();
  // Has to be read before the device update, which would overwrite the count. Zero means that the
  // id is unknown or the run has already ended; both answer with the same text.
  if (conn.changes() == 0) return fail(GESTURE_ALREADY_ENDED_TEXT);
  auto devices = conn.prepare(
      "UPDATE rpa_gesture_run_device SET status = 'stopped' WHERE run_id = ?1 AND status NOT IN ('stopped', 'failed')");
  // The run row is already updated here, so a failure on the device rows is ignored and the
  // dismissal still succeeds. Devices that failed keep that status.
  if (devices) {
    devices->bind(1, run_id);
    (void)devices->run();
  }
  return Json(nullptr);
}

}  // namespace vornale
