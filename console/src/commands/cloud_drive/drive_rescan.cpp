/*
 * Compares what lies on disk with what the rows say, in three steps that share one store and one
 * RescanCounts under a single lock. The first walks the folders and adds rows, the second switches
 * rows between ready and lost, the third probes ready rows again for missing previews. The order
 * matters, since each step reads the rows the one before it wrote. The first failure ends the run
 * without counts or a message.
 */
#include "commands/cloud_drive/drive_rescan.hpp"

#include "commands/cloud_drive/probe_rows.hpp"
#include "db/path_text.hpp"
#include "db/row_read.hpp"
#include "db/uuid.hpp"
#include "dispatch/ordered_reply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

bool readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Works on the path text alone, so a link in the path stays as walked; the result, such as
// "files/a/x.png", has the form that storage_path is compared with.
std::string relative_text(const fs::path& root, const fs::path& file) {
  std::string rel = path_text(file.lexically_relative(root));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Looks at rows of any status, so the file of a lost or trashed row is not added a second time.
bool is_known(sqlite::Connection& db, const std::string& rel) {
  auto st = db.prepare("SELECT count(*) FROM drive_file WHERE storage_path = ?1");
  if (!st) return false;
  st->bind(1, rel);
  auto row = st->step();
  return row.ok() && *row && st->integer(0) > 0;
}

// A path already known, or a file gone since the walk saw it, is a success that adds nothing; only
// a real insert raises n.imported.
Result<void> import_unknown(DriveStore& store, const fs::path& file, const std::string& name, RescanCounts& n) {
  const std::string rel = relative_text(store.root, file);
  if (is_known(store.db, rel)) return {};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  const std::string ext = drive_file_ext(name);
  auto kind = drive_classify_ext(store.db, ext);
  if (!kind) return kind.failure();
  const std::string id = uuid_v4();
  const MediaProbe probe = probe_media(store.root, file, kind->category, id);
  if (probe.thumb_path) ++n.thumbs;
  auto mtime = drive_local_time_text(st.st_mtime > 0 ? static_cast<std::int64_t>(st.st_mtime) : 0);
  if (!mtime) return mtime.failure();
  // ?2 fills both original_name and name, and sha256 is a literal NULL as no digest is taken here,
  // so parameter numbers lag the columns: storage_path is the ninth column but ?7.
  auto ins = store.db.prepare(
      "INSERT INTO drive_file(id, original_name, name, ext, category, mime, size, sha256, storage_path, "
      "thumb_path, width, height, file_mtime, source, status) "
      "VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, ?9, ?10, ?11, 'rescan', 'ready')");
  if (!ins) return ins.failure();
  ins->bind(1, id).bind(2, name).bind(3, ext).bind(4, kind->category);
  bind_optional(*ins, 5, kind->mime);
  ins->bind(6, static_cast<std::int64_t>(st.st_size)).bind(7, rel);
  bind_optional(*ins, 8, probe.thumb_path);
  bind_optional(*ins, 9, as_column(probe.width));
  bind_optional(*ins, 10, as_column(probe.height));
  bind_optional(*ins, 11, *mtime);
  if (auto r = ins->run(); !r) return r;
  (void)write_probed_apk(store.db, id, probe);  // the details are a bonus; the row stands
  ++n.imported;
  return {};
}

// The walk follows links into folders; a folder already entered (same device and inode) is not entered again,
// so a link cycle cannot hold the store mutex forever.
Result<void> import_step(DriveStore& store, RescanCounts& n) {
  std::vector<fs::path> stack{store.root / "files"};
  std::set<std::pair<dev_t, ino_t>> entered;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat self {};
    // A folder reachable by two paths is walked only under the first one taken from the stack. A
    // folder that stat cannot reach, files/ itself included, is skipped without an error.
    if (::stat(dir.c_str(), &self) != 0 || !entered.insert({self.st_dev, self.st_ino}).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // An error while listing ends this folder only; the folders still on the stack are walked.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path entry_name = it->path().filename();
      const std::string name = path_text(entry_name);
      if (is_system_junk_file_name(name)) continue;
      const fs::path path = dir / entry_name;
      struct stat st {};
      // stat follows links, so a link to a file is added under the link's own path and a dangling
      // link is skipped.
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(path);
        continue;
      }
      if (auto r = import_unknown(store, path, name, n); !r) return r;
    }
  }
  return {};
}

// Ready rows whose file is gone become lost; lost rows whose file is back at its path become ready again (the
// import step skips a known path, so nothing else would ever show them).
Result<void> lost_step(DriveStore& store, RescanCounts& n) {
  struct Row {
    std::string id, path;
    bool lost;
  };
  // Gathered in full first, so that no SELECT is open over the status column while the UPDATE
  // changes it.
  std::vector<Row> rows;
  {
    auto st = store.db.prepare(
        "SELECT id, storage_path, status = 'lost' FROM drive_file WHERE status IN ('ready', 'lost')");
    if (!st) return st.failure();
    auto r = each_row(*st, [&]() -> Result<void> {
      auto id = required_text(*st, 0, "id");
      if (!id) return id.failure();
      auto path = required_text(*st, 1, "storage_path");
      if (!path) return path.failure();
      rows.push_back(Row{std::move(*id), std::move(*path), st->integer(2) != 0});
      return {};
    });
    if (!r) return r;
  }
  auto mark = store.db.prepare("UPDATE drive_file SET status = ?2 WHERE id = ?1");
  if (!mark) return mark.failure();
  for (const Row& row : rows) {
    // Equal values mean the row is wrong: unreadable (false) and not lost (false) becomes lost,
    // readable (true) and lost (true) becomes ready. The other two pairs already agree with the
    // disk.
    if (readable(store.root / row.path) != row.lost) continue;
    mark->reset();
    if (auto r = mark->bind(1, row.id).bind(2, row.lost ? "ready" : "lost").run(); !r) return r;
    ++(row.lost ? n.restored : n.lost);
  }
  return {};
}

Result<void> backfill_step(DriveStore& store, RescanCounts& n) {
  struct Candidate {
    std::string id, category, ext, path;
  };
  std::vector<Candidate> rows;
  {
    auto st = store.db.prepare(
        "SELECT id, category, ext, storage_path FROM drive_file WHERE status = 'ready' "
        "AND category IN ('image', 'audio', 'video', 'apk') AND (thumb_path IS NULL OR (category = 'apk' AND "
        "NOT EXISTS (SELECT 1 FROM drive_apk_info WHERE file_id = drive_file.id))) LIMIT ?1");
    if (!st) return st.failure();
    // The limit counts selected rows, so one whose file is missing uses up a place too.
    st->bind(1, RESCAN_BACKFILL_LIMIT);
    auto r = each_row(*st, [&]() -> Result<void> {
      Candidate c;
      for (auto [i, field, name] : {std::tuple{0, &c.id, "id"}, std::tuple{1, &c.category, "category"},
                                    std::tuple{2, &c.ext, "ext"}, std::tuple{3, &c.path, "storage_path"}}) {
        auto v = required_text(*st, i, name);
        if (!v) return v.failure();
        *field = std::move(*v);
      }
      rows.push_back(std::move(c));
      return {};
    });
    if (!r) return r;
  }
  auto update = store.db.prepare(
      "UPDATE drive_file SET thumb_path = ?1, width = ?2, height = ?3, updated_at = datetime('now', 'localtime') "
      "WHERE id = ?4");
  if (!update) return update.failure();
  for (const auto& c : rows) {
    const fs::path file = store.root / c.path;
    if (!readable(file)) continue;
    const MediaProbe probe = probe_media(store.root, file, c.category, c.id);
    if (probe.thumb_path) ++n.thumbs;
    update->reset();
    bind_optional(*update, 1, probe.thumb_path);
    bind_optional(*update, 2, as_column(probe.width));
    bind_optional(*update, 3, as_column(probe.height));
    update->bind(4, c.id);
    if (auto r = update->run(); !r) return r;
    (void)write_probed_apk(store.db, c.id, probe);
  }
  return {};
}

}  // namespace

Result<RescanCounts> drive_rescan(DriveState& state, Channel* channel) {
  auto lock = state.store.lock();
  if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
  DriveStore& store = **lock;
  RescanCounts n;
  if (auto r = import_step(store, n); !r) return r.failure();
  // A stored file moved by hand from files/a/x.png to files/b/x.png counts once as imported above
  // and once as lost here. Rows restored here are ready, so the next step can select them.
  if (auto r = lost_step(store, n); !r) return r.failure();
  if (auto r = backfill_step(store, n); !r) return r.failure();
  if (channel) {
    OrderedJson m = OrderedJson::object();
    m["type"] = "rescan_done";
    m["imported"] = n.imported;
    m["lost"] = n.lost;
    m["thumbs"] = n.thumbs;
    m["restored"] = n.restored;
    (void)channel->send(m);
  }
  return n;
}

}  // namespace vornale
