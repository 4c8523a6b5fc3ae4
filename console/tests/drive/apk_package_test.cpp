// Package files in the drive: real packages built by aapt (and bundles around them) imported through the drive,
// their details and launcher icons read back from the rows; the icon choice rules on entry names.
#include "commands/cloud_drive/apk_icon_choice.hpp"
#include "commands/cloud_drive/drive_import.hpp"
#include "commands/cloud_drive/picture_codec.hpp"
#include "drive_fixture.hpp"

#include <cstdlib>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// aapt needs this package to resolve the android: attributes used in the manifests.
constexpr const char* FRAMEWORK = "/usr/share/android-framework-res/framework-res.apk";

// Returns void because ASSERT_ macros require it. A failing command records a fatal failure but
// leaves only sh, not the function that called it.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Quotes a path for the shell, so that blanks in it do not split the argument. The path itself
// must not contain a single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A package source folder: manifest, strings and launcher pictures; `build` compiles it with aapt.
struct PackageSource {
  // Root of the sources. The finished package is written beside this folder, not into it.
  fs::path dir;
  // Pasted unchanged into the application element, so a case can drop the icon or the label by
  // replacing the whole string.
  std::string manifest_attrs = R"(android:label="@string/app_name" android:icon="@mipmap/ic_launcher")";
  int min_sdk = 21;
  bool adaptive = false;

  // Writes one frame of plain red as a square of the given side. The colour does not matter, since
  // the tests recognise a picture by its size alone.
  void picture(const std::string& rel, int side) {
    fs::create_directories((dir / rel).parent_path());
    sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=red:s=" + std::to_string(side) + "x" +
       std::to_string(side) + " -frames:v 1 " + q(dir / rel));
  }
  // Writes the manifest and the strings anew and packs them with whatever pictures are already
  // under res, so picture() has to be called first. Returns the path of the package.
  fs::path build(const std::string& name) {
    fs::create_directories(dir / "res/values");
    test::write_file(dir / "AndroidManifest.xml",
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" "
                     "package=\"com.example.demo\" android:versionCode=\"42\" android:versionName=\"1.2.3\">\n"
                     "  <uses-sdk android:minSdkVersion=\"" + std::to_string(min_sdk) +
                         "\" android:targetSdkVersion=\"30\"/>\n"
                     "  <application " + manifest_attrs + "/>\n</manifest>\n");
    test::write_file(dir / "res/values/strings.xml",
                     "<resources><string name=\"app_name\">演示应用</string></resources>");
    // Adds an XML variant under the same resource name as the PNGs, so that @mipmap/ic_launcher
    // can resolve to something that is not a picture.
    if (adaptive) {
      fs::create_directories(dir / "res/mipmap-anydpi-v26");
      test::write_file(dir / "res/mipmap-anydpi-v26/ic_launcher.xml",
                       "<adaptive-icon xmlns:android=\"http://schemas.android.com/apk/res/android\">"
                       "<background android:drawable=\"@mipmap/ic_launcher\"/></adaptive-icon>");
    }
    const fs::path out = dir.parent_path() / name;
    sh("aapt package -f -M " + q(dir / "AndroidManifest.xml") + " -S " + q(dir / "res") + " -I " + FRAMEWORK +
       " -F " + q(out) + " > /dev/null");
    return out;
  }
};

class DrivePackages : public test::DriveCommands {
 protected:
  // The base set-up comes first, since src() is built on the fixture's dir_. A missing framework
  // package fails the test here with a hint, before aapt could fail with a less clear message.
  void SetUp() override {
    test::DriveCommands::SetUp();
    ASSERT_TRUE(fs::exists(FRAMEWORK)) << "android-framework-res is missing (scripts/setup)";
    fs::create_directories(src());
  }
  fs::path src() { return dir_ / "src"; }
  fs::path work(const std::string& name) { return dir_ / "work" / name; }

  // The import's outcome for one file, and the row columns the page reads.
  std::string import(const fs::path& file) {
    // Imports a single file, so exactly one result with an id is expected. This holds for files
    // that are no packages too: they still become drive files and merely get no package details.
    // An empty string tells the caller that the import failed.
    auto r = drive_upload_files(*state_, {file.string()}, nullptr, [](const fs::path&) { return std::nullopt; });
    EXPECT_TRUE(r.ok() && r->size() == 1 && (*r)[0].id);
    return r.ok() && r->size() == 1 && (*r)[0].id ? *(*r)[0].id : std::string();
  }
  // Joins the seven columns with | into one line that can be compared at once. An SQL NULL appears
  // as -, while a file without any row gives <no row>, so the two cases stay distinct.
  std::string details(const std::string& id) {
    // Declared before the statement, so the statement is destroyed first and the database stays
    // locked for as long as it is in use.
    auto lock = state_->store.lock();
    auto st = (*lock)->db.prepare(
        "SELECT coalesce(package_name,'-'), coalesce(app_name,'-'), coalesce(version_name,'-'), "
        "coalesce(version_code,'-'), coalesce(min_sdk,'-'), coalesce(target_sdk,'-'), coalesce(icon_path,'-') "
        "FROM drive_apk_info WHERE file_id = ?1");
    EXPECT_TRUE(st.ok());
    st->bind(1, id);
    auto row = st->step();
    if (!row.ok() || !*row) return "<no row>";
    std::string out;
    // The bound must equal the number of columns in the SELECT, and the order there is the order
    // of the expected strings.
    for (int i = 0; i < 7; ++i) out += (i ? "|" : "") + st->text(i);
    return out;
  }
  // Decodes the thumbnail from disk instead of trusting the row. Both a missing path and a picture
  // that cannot be read give 0 x 0.
  std::pair<std::uint32_t, std::uint32_t> icon(const std::string& id) {
    const std::string rel = column(id, "thumb_path");
    if (rel == "<null>") return {0, 0};
    auto p = Picture::from_file(root() / rel);
    return p ? std::pair{p->width(), p->height()} : std::pair<std::uint32_t, std::uint32_t>{0, 0};
  }
};

TEST_F(DrivePackages, DetailsAndLauncherIconsOfPlainPackagesAndBundles) {
  // Densities 72 and 192 px: the densest picture of the icon's name is the thumbnail.
  PackageSource plain{work("plain")};
  // Two sizes of the same icon make the choice visible: a thumbnail 192 pixels wide can only come
  // from the xxxhdpi picture.
  plain.picture("res/mipmap-hdpi/ic_launcher.png", 72);
  plain.picture("res/mipmap-xxxhdpi/ic_launcher.png", 192);
  const fs::path demo = plain.build("demo.apk");

  // The icon reference resolves to an adaptive icon (XML): the densest picture of the same name stands in.
  PackageSource adaptive{work("adaptive")};
  adaptive.adaptive = true;
  adaptive.min_sdk = 26;
  adaptive.picture("res/mipmap-hdpi/ic_launcher.png", 72);
  adaptive.picture("res/mipmap-xxxhdpi/ic_launcher.png", 192);
  const fs::path adaptive_apk = adaptive.build("adaptive.apk");

  // No icon attribute and no picture at all: details without a thumbnail.
  PackageSource bare{work("bare")};
  bare.manifest_attrs = R"(android:label="@string/app_name")";
  const fs::path bare_apk = bare.build("bare.apk");

  // Without its resource table the label stays a reference: no name; the icon is found by its entry name.
  const fs::path stripped = work("stripped.apk");
  // Works on a copy, because demo itself is imported below and also goes into the bundle.
  fs::copy_file(demo, stripped);
  sh("zip -q -d " + q(stripped) + " resources.arsc");

  // Bundles: manifest.json naming the inner package, a bare base.apk, and a ZIP with neither.
  const fs::path xapk_dir = work("xapk");
  fs::create_directories(xapk_dir);
  fs::copy_file(demo, xapk_dir / "com.example.demo.apk");
  // This second package has no icon, so picking it instead of the one named in manifest.json would
  // show up as a missing thumbnail.
  fs::copy_file(bare_apk, xapk_dir / "config.arm64_v8a.apk");
  test::write_file(xapk_dir / "manifest.json", R"({"package_name":"com.example.demo","xapk_version":2})");
  // Changing into the folder first puts the entries at the top level of the archive, under their
  // bare names.
  sh("cd " + q(xapk_dir) + " && zip -q " + q(src() / "demo.xapk") + " manifest.json com.example.demo.apk "
     "config.arm64_v8a.apk");
  const fs::path apks_dir = work("apks");
  fs::create_directories(apks_dir);
  // The adaptive package has a minimum SDK of 26 where the others have 21, so the expected row
  // proves the details came from this inner file.
  fs::copy_file(adaptive_apk, apks_dir / "base.apk");
  sh("cd " + q(apks_dir) + " && zip -q " + q(src() / "split.apks") + " base.apk");
  test::write_file(work("readme.txt"), "no package here");
  sh("cd " + q(work("")) + " && zip -q " + q(src() / "empty.xapk") + " readme.txt");
  test::write_file(src() / "text.apk", "not a zip");

  // Ends with a bare | because the icon path holds the id given at import, which cannot be known
  // here; the loop cuts it off before comparing.
  const std::string full = "com.example.demo|演示应用|1.2.3|42|21|30|";
  const struct {
    fs::path file;
    std::string details;  // the icon path is checked separately
    std::pair<std::uint32_t, std::uint32_t> icon;
  } cases[] = {
      {demo, full, {192, 192}},
      {adaptive_apk, "com.example.demo|演示应用|1.2.3|42|26|30|", {192, 192}},
      {bare_apk, "com.example.demo|演示应用|1.2.3|42|21|30|-", {0, 0}},
      {stripped, "com.example.demo|-|1.2.3|42|21|30|", {192, 192}},
      {src() / "demo.xapk", full, {192, 192}},
      {src() / "split.apks", "com.example.demo|演示应用|1.2.3|42|26|30|", {192, 192}},
      {src() / "empty.xapk", "<no row>", {0, 0}},
      {src() / "text.apk", "<no row>", {0, 0}},
  };
  // A width other than 0 in the table means a thumbnail is expected, and selects the branch below.
  for (const auto& c : cases) {
    const std::string id = import(c.file);
    ASSERT_FALSE(id.empty()) << c.file;
    std::string got = details(id);
    if (c.icon.first) {
      const std::string rel = "thumbs/apk/" + id + ".png";
      EXPECT_EQ(column(id, "thumb_path"), rel) << c.file;
      // Cuts the path only if it stands at the very end. For demo.apk, ...|30|thumbs/apk/<id>.png
      // becomes ...|30| and matches; a different icon path stays in place and makes the comparison
      // below fail.
      if (got.size() > rel.size() && got.compare(got.size() - rel.size(), rel.size(), rel) == 0) {
        got.resize(got.size() - rel.size());  // icon_path is the thumbnail's path
      }
    } else {
      // Without an icon there must be neither a path in the row nor a leftover file on disk.
      EXPECT_EQ(column(id, "thumb_path"), "<null>") << c.file;
      EXPECT_FALSE(fs::exists(root() / ("thumbs/apk/" + id + ".png"))) << c.file;
    }
    EXPECT_EQ(got, c.details) << c.file;
    EXPECT_EQ(icon(id), c.icon) << c.file;
  }
}

TEST(ApkIconChoice, EntryNameRules) {
  // The shorter density names are contained in the longer ones, so a plain search for hdpi would
  // also hit xxxhdpi. The four different ranks make sure the longest name counts.
  EXPECT_EQ(density_rank("res/mipmap-xxxhdpi/a.png"), 4);
  EXPECT_EQ(density_rank("res/mipmap-xxhdpi/a.png"), 3);
  EXPECT_EQ(density_rank("res/mipmap-xhdpi/a.png"), 2);
  EXPECT_EQ(density_rank("res/mipmap-hdpi/a.png"), 1);
  EXPECT_EQ(density_rank("res/mipmap-XXHDPI/a.png"), 0);  // case-sensitive
  EXPECT_EQ(density_rank("res/mipmap-mdpi/a.png"), 0);

  const struct {
    const char* name;
    bool same;
  } stems[] = {
      {"res/mipmap-hdpi/ic_launcher.png", true}, {"res/a/ic_launcher.WEBP", true},
      {"res/a/ic_launcher.jpeg", true},          {"res/a/ic_launcher.xml", false},
      {"res/a/ic_launcher_round.png", false},    {"res/a/.png", false},
      {"ic_launcher.png", true},                 {"res/a/ic_launcher.gif", false},
  };
  // The stem must match exactly, so ic_launcher_round is out, while the extension may be in
  // capitals and the folder plays no part. XML and GIF entries do not count as pictures here.
  for (const auto& c : stems) EXPECT_EQ(is_same_stem_image("ic_launcher", c.name), c.same) << c.name;

  // Equal ranks: the later entry wins.
  const std::vector<std::string> twins{"res/mipmap-xxhdpi-v4/ic_launcher.png", "res/mipmap-hdpi-v4/ic_launcher.png",
                                       "res/drawable-xxhdpi/ic_launcher.png"};
  // The ranks are 3, 1 and 3, so the first and the third tie and the third is taken.
  EXPECT_EQ(pick_icon_by_density(twins, "ic_launcher"), "res/drawable-xxhdpi/ic_launcher.png");
  EXPECT_EQ(pick_icon_by_density(twins, "other"), std::nullopt);

  // Both the folder and the extension have to fit: res/raw fails on the folder, logo.xml on the
  // extension. Case is ignored.
  EXPECT_TRUE(is_icon_image_name("res/Drawable-HDPI/Logo.PNG"));
  EXPECT_FALSE(is_icon_image_name("res/raw/logo.png"));
  EXPECT_FALSE(is_icon_image_name("res/drawable/logo.xml"));
  // The pair is the launcher flag, then the density. Unlike density_rank, this one accepts XXXHDPI
  // in capitals and still gives 4.
  EXPECT_EQ(icon_name_rank("res/mipmap-XXXHDPI/App_Icon.png"), std::make_pair(1, 4));
  EXPECT_EQ(icon_name_rank("res/drawable-hdpi/banner.png"), std::make_pair(0, 1));
  // The launcher flag outweighs density; equal pairs go to the later name.
  EXPECT_EQ(pick_named_icon({"res/drawable-xxxhdpi/banner.png", "res/mipmap-mdpi/ic_launcher.png"}),
            "res/mipmap-mdpi/ic_launcher.png");
  // Both entries rank (0, 1), so the name decides and b.webp wins.
  EXPECT_EQ(pick_named_icon({"res/drawable-hdpi/a.png", "res/drawable-hdpi/b.webp"}), "res/drawable-hdpi/b.webp");
  // Neither entry passes as an icon picture, so there is no choice at all instead of a poor one.
  EXPECT_EQ(pick_named_icon({"classes.dex", "res/raw/x.png"}), std::nullopt);
}

}  // namespace
}  // namespace vornale
