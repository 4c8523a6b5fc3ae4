/*
 * Supplies the SQL and the starting rows that drive_store_open applies whenever it opens the drive
 * database. The batch runs first, because the later column additions, the purge of file rows and
 * the seeding all work on its tables. The seed arrays are then inserted row by row, categories
 * before extension rules, since a rule refers to a category by its code. All of it runs again on a
 * file that already holds data, so each statement has to tolerate what is there.
 */
#include "db/drive_schema.hpp"

namespace vornale::drive_schema {

// A table that already exists is skipped whole, so a column added to a CREATE here never reaches
// an older file; such columns need an ALTER TABLE step, as the later push-item columns have.
// SQLite acts on the REFERENCES and ON DELETE CASCADE clauses only while foreign_keys is on for
// the connection. drive_file.category carries no reference, unlike the category of a rule.
const char* const BATCH = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS drive_category (
  code TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  icon TEXT NOT NULL,
  sort INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS drive_ext_rule (
  ext TEXT PRIMARY KEY,
  category TEXT NOT NULL REFERENCES drive_category(code),
  mime TEXT
);
CREATE TABLE IF NOT EXISTS drive_file (
  id TEXT PRIMARY KEY,
  original_name TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT NOT NULL,
  category TEXT NOT NULL,
  mime TEXT,
  size INTEGER NOT NULL,
  sha256 TEXT,
  storage_path TEXT NOT NULL,
  thumb_path TEXT,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  file_mtime TEXT,
  source TEXT NOT NULL DEFAULT 'upload',
  status TEXT NOT NULL DEFAULT 'ready',
  trashed_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_drive_file_category ON drive_file(category, status);
CREATE INDEX IF NOT EXISTS idx_drive_file_name ON drive_file(name);
-- The file list's default order (newest first), read a page at a time without sorting every file.
CREATE INDEX IF NOT EXISTS idx_drive_file_created ON drive_file(status, created_at, id);
CREATE TABLE IF NOT EXISTS drive_apk_info (
  file_id TEXT PRIMARY KEY REFERENCES drive_file(id) ON DELETE CASCADE,
  package_name TEXT,
  app_name TEXT,
  version_name TEXT,
  version_code TEXT,
  icon_path TEXT,
  min_sdk TEXT,
  target_sdk TEXT
);
CREATE TABLE IF NOT EXISTS drive_setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS drive_push_task (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  total INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS drive_push_task_item (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES drive_push_task(id) ON DELETE CASCADE,
  file_id TEXT,
  file_name TEXT NOT NULL,
  device_container TEXT NOT NULL,
  device_name TEXT,
  android_type TEXT,
  action TEXT NOT NULL,
  target_path TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  transferred INTEGER DEFAULT 0,
  error TEXT,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_push_item_task ON drive_push_task_item(task_id, status);
)sql";

// Rows go in with INSERT OR IGNORE keyed by code, so changing a name, icon or sort here leaves
// databases that already have the code as they are. The code "other" is also what
// drive_classify_ext returns when no rule matches. Its sort of 99 leaves 7 to 98 free for
// categories placed before it.
const std::array<CategorySeed, 7> CATEGORY_SEEDS = {{
    {"image", "图片", "ri:image-line", 1},
    {"audio", "音频", "ri:music-2-line", 2},
    {"video", "视频", "ri:video-line", 3},
    {"apk", "安装包", "ri:install-line", 4},
    {"backup", "备份包", "ri:archive-line", 5},
    {"document", "文档", "ri:file-text-line", 6},
    {"other", "其他", "ri:file-3-line", 99},
}};

// Extensions are lower case without a leading dot, the form drive_file_ext returns, because the
// lookup compares them exactly. "tar.gz" has its own row since that function keeps the double
// extension whole. Each category must be a code in CATEGORY_SEEDS. A repeated extension would be
// ignored, leaving the first row in force.
const std::array<ExtRuleSeed, 48> EXT_RULE_SEEDS = {{
    {"png", "image", "image/png"},
    {"jpg", "image", "image/jpeg"},
    {"jpeg", "image", "image/jpeg"},
    {"gif", "image", "image/gif"},
    {"bmp", "image", "image/bmp"},
    {"webp", "image", "image/webp"},
    {"svg", "image", "image/svg+xml"},
    {"ico", "image", "image/x-icon"},
    {"heic", "image", "image/heic"},
    {"mp3", "audio", "audio/mpeg"},
    {"wav", "audio", "audio/wav"},
    {"flac", "audio", "audio/flac"},
    {"aac", "audio", "audio/aac"},
    {"ogg", "audio", "audio/ogg"},
    {"m4a", "audio", "audio/mp4"},
    {"wma", "audio", "audio/x-ms-wma"},
    {"amr", "audio", "audio/amr"},
    {"mp4", "video", "video/mp4"},
    {"mov", "video", "video/quicktime"},
    {"avi", "video", "video/x-msvideo"},
    {"mkv", "video", "video/x-matroska"},
    {"flv", "video", "video/x-flv"},
    {"wmv", "video", "video/x-ms-wmv"},
    {"webm", "video", "video/webm"},
    {"m4v", "video", "video/x-m4v"},
    {"3gp", "video", "video/3gpp"},
    {"ts", "video", "video/mp2t"},
    {"apk", "apk", "application/vnd.android.package-archive"},
    {"xapk", "apk", "application/vnd.android.package-archive"},
    {"apks", "apk", "application/vnd.android.package-archive"},
    {"gz", "backup", "application/gzip"},
    {"tgz", "backup", "application/gzip"},
    {"tar.gz", "backup", "application/gzip"},
    {"zip", "backup", "application/zip"},
    {"7z", "backup", "application/x-7z-compressed"},
    {"rar", "backup", "application/vnd.rar"},
    {"pdf", "document", "application/pdf"},
    {"doc", "document", "application/msword"},
    {"docx", "document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "document", "application/vnd.ms-excel"},
    {"xlsx", "document", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "document", "application/vnd.ms-powerpoint"},
    {"pptx", "document", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"txt", "document", "text/plain"},
    {"md", "document", "text/markdown"},
    {"csv", "document", "text/csv"},
    {"json", "document", "application/json"},
    {"html", "document", "text/html"},
}};

}  // namespace vornale::drive_schema
