// Vendor sign-in, balance and the account row through the dispatcher, against the simulated vendor host and
// the real keyring (a private gnome-keyring): the exact form sent, the digest kept only in the keyring, the
// error strings, the one re-login on 3030, and which row is the account.
#include "commands/qlm_renew/qlm_values.hpp"
#include "qlm/qlm_sim.hpp"
#include "secrets/credential_store.hpp"
#include "secrets/keyring_phase.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vornale {
namespace {

using nlohmann::json;
using test::QlmSim;

const std::string DIGEST = "d6e037db82d73ee5117bf4fb86a6eccc";  // MD5 of "p w é"

// Reads the entry with an outside program, so the check does not rely on the credential code under
// test. A missing entry gives the empty text. The account goes between single quotes and must not
// contain one.
std::string secret_tool_lookup(const std::string& account) {
  const std::string cmd = "secret-tool lookup service vornale-qlm account '" + account + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(QlmSim, SignInSendsTheExactFormAndKeepsTheDigestOnlyInTheKeyring) {
  user("alice", "p w é", {{"score", "12.5"}});
  ::testing::internal::CaptureStderr();
  // The spaces around the name are trimmed before use; those inside the password belong to it.
  const std::string answer = call("qlm_account_login", {{"uname", " alice "}, {"pwd", "p w é"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  const json reply = json::parse(answer.substr(3));
  EXPECT_EQ(answer.find("\"token\""), std::string::npos);
  // Compared as raw text because parsing would lose the order of the keys. The expiry itself
  // changes from run to run and is checked below.
  EXPECT_EQ(answer.rfind(R"(ok {"uname":"alice","uid":"u-alice","spid":"sp-alice","tokenExpireAtMs":)", 0), 0u)
      << answer;
  EXPECT_EQ(reply["score"], "12.5");
  // 604,800,000 ms is 7 × 24 hours. The tolerance of one minute covers the time the sign-in takes.
  const std::int64_t week_ahead = qlm_now_ms() + 604'800'000;
  EXPECT_NEAR(static_cast<double>(reply["tokenExpireAtMs"].get<std::int64_t>()), static_cast<double>(week_ahead), 60'000);

  // Reading the log also empties it, so each call returns only the requests made since the last
  // one. The counts throughout these tests depend on that.
  const json log = requests();
  ASSERT_EQ(kinds(log), (std::vector<std::string>{"login", "get_user_att"}));
  // The data field is percent-encoded JSON with its keys in alphabetical order, and the digest
  // takes the password's place. Unused fields are sent as empty texts, not left out.
  EXPECT_EQ(log[0]["body"],
            "type=login&data=%7B%22lang%22%3A%22zh_cn%22%2C%22pwd%22%3A%22" + DIGEST +
                "%22%2C%22spid%22%3A%220%22%2C%22uname%22%3A%22alice%22%2C%22vcode%22%3A%22%22%2C%22vkey%22%3A%22%22%7D"
                "&lang=zh_cn");
  EXPECT_EQ(header_of(log[0], "content-type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(log[0]["scheme"], "https");
  // The reply withholds the token, so it is read from the database and compared with the one the
  // balance request carried.
  const std::string token = sql_text("SELECT token FROM qlm_account WHERE uname = 'alice'");
  EXPECT_EQ(token.rfind("tk-", 0), 0u);
  EXPECT_EQ(log[1]["data"], json({{"lang", "zh_cn"}, {"spid", "sp-alice"}, {"token", token}}));

  EXPECT_EQ(secret_tool_lookup("pwd_md5:alice"), DIGEST);
  // Fresh writes may still be only in the write-ahead log, so looking through the main file alone
  // would prove little.
  for (const char* f : {"pelloro-console.sqlite3", "pelloro-console.sqlite3-wal"}) {
    const std::string bytes = file_bytes(dir_ / f);
    EXPECT_EQ(bytes.find(DIGEST), std::string::npos) << f;
    EXPECT_EQ(bytes.find("p w é"), std::string::npos) << f;
  }
  // The token may be in the database, but like the password and its digest it must not turn up in
  // the error output.
  for (const std::string& secret : {DIGEST, std::string("p w é"), token}) EXPECT_EQ(err.find(secret), std::string::npos);

  const json got = ok("qlm_account_get");
  EXPECT_EQ(got["hasCredential"], true);
  EXPECT_EQ(got["account"]["uname"], "alice");
}

TEST_F(QlmSim, SmsCodeSignInAndRefusedInput) {
  user("bob", "pw", {{"sms", true}});
  EXPECT_EQ(call("qlm_account_login", {{"uname", "bob"}, {"pwd", "pw"}}), "error QLM|202|请输入短信验证码");
  EXPECT_EQ(kinds(requests()), (std::vector<std::string>{"login"}));  // no retry on 202

  // The number has a plain space in front and an ideographic space (U+3000) behind; both are
  // trimmed before sending.
  const json vkey = ok("qlm_send_vcode", {{"phone", " 13800000000\u3000"}});
  const json sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"], json({{"act", "com"}, {"phone", "13800000000"}}));
  // The vkey from the code request has to come back with the code, so the sign-in must pass it on
  // unchanged.
  const json account = ok("qlm_account_login", {{"uname", "bob"}, {"pwd", "pw"}, {"vcode", "246810"}, {"vkey", vkey}});
  EXPECT_EQ(account["uname"], "bob");
  EXPECT_EQ(requests()[0]["data"]["vkey"], vkey);

  // Refused before any request.
  EXPECT_EQ(call("qlm_account_login", {{"uname", " \u3000 "}, {"pwd", "pw"}}), "error QLM|3001|账号与密码都要填");
  EXPECT_EQ(call("qlm_account_login", {{"uname", "bob"}, {"pwd", ""}}), "error QLM|3001|账号与密码都要填");
  EXPECT_TRUE(requests().empty());
  // A password of spaces is a password.
  user("sp", "   ");
  // Only the name is trimmed. Treating the password the same way would make this one empty and
  // refuse it.
  EXPECT_EQ(ok("qlm_account_login", {{"uname", "sp"}, {"pwd", "   "}})["uname"], "sp");
}

TEST_F(QlmSim, AccountGetOnAnEmptyTable) {
  EXPECT_EQ(call("qlm_account_get"), R"(ok {"account":null,"hasCredential":false})");
  EXPECT_EQ(call("qlm_account_clear"), "ok null");
  EXPECT_EQ(call("qlm_account_relogin"), "error QLM|NO_ACCOUNT|尚未配置Quilmark账号");
  EXPECT_EQ(call("qlm_account_score"), "error QLM|NO_ACCOUNT|尚未配置Quilmark账号");
  // With no account there is nothing to ask about, so all four calls are answered locally.
  EXPECT_TRUE(requests().empty());
}

TEST_F(QlmSim, ErrorStringsOfEveryReplyForm) {
  const std::string chinese100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "错";
    return s;
  }();
  std::string cut80, cut120;
  for (int i = 0; i < 80; ++i) cut80 += "错";
  // 100 Chinese characters, 10 digits and 21 letters. The expected cut keeps the digits and the
  // letters up to j, which makes 120 characters; counted in bytes it would end much earlier, at
  // three bytes for each Chinese character.
  const std::string body130 = chinese100 + "0123456789abcdefghijklmnopqrstu";
  cut120 = chinese100 + "0123456789abcdefghij";
  struct Case {
    json knobs;
    std::string answer;  // a prefix when it ends with "…"
  };
  // A code counts as success when its text, without surrounding spaces, is 200 or 0, whether sent
  // as text or number; "00" and 200.0 do not. Errors repeat the code as it came, spaces included,
  // and a null or absent one leaves the field empty. The message may itself contain "|", so only
  // the first two bars separate fields. The body quoted after an HTTP status is cut at 80
  // characters.
  const Case cases[] = {
      {{{"code", "200"}}, "ok \"vk-"},
      {{{"code", " 0 "}}, "ok \"vk-"},
      {{{"code", 0}}, "ok \"vk-"},
      {{{"raw", R"({"code":200.0,"msg":"ok","data":{}})"}}, "error QLM|200.0|ok"},
      {{{"code", "00"}}, "error QLM|00|ok"},
      {{{"code", "200.0"}}, "error QLM|200.0|ok"},
      {{{"code", true}}, "error QLM|true|ok"},
      {{{"code", nullptr}}, "error QLM||ok"},
      {{{"dropCode", true}}, "error QLM||ok"},
      {{{"body", {{"code", 3030}, {"msg", "x"}}}}, "error QLM|3030|x"},
      {{{"body", {{"code", "E1"}}}}, "error QLM|E1|"},
      {{{"body", {{"code", " 7 "}, {"msg", "a|b"}}}}, "error QLM| 7 |a|b"},
      {{{"body", {1, 2}}}, "error QLM||"},
      {{{"body", "text"}}, "error QLM||"},
      {{{"status", 502}, {"raw", "bad gateway"}}, "error QLM|HTTP|HTTP 502（bad gateway）"},
      {{{"status", 503}, {"raw", "<html><body>down</body></html>"}, {"contentType", "text/html"}},
       "error QLM|HTTP|HTTP 503（<html><body>down</body></html>）"},
      {{{"status", 500}, {"raw", chinese100}}, "error QLM|HTTP|HTTP 500（" + cut80 + "）"},
      {{{"rawBase64", "eyJjb2RlIjozMDAxLCJtc2ciOiLW0M7EsuLK1CJ9"}, {"contentType", "application/json; charset=gbk"}},
       "error QLM|3001|中文测试"},
      {{{"reset", true}}, "error QLM|NETWORK|请求失败: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    // Sets the vendor's reply for this request type until the next route() call replaces it.
    route("get_phone_vcode", c.knobs);
    const std::string answer = call("qlm_send_vcode", {{"phone", "1"}});
    // The ellipsis is three bytes in UTF-8, hence the length of 3. It marks answers whose end
    // depends on the system, where only the start and the presence of some detail are checked.
    if (c.answer.size() >= 3 && c.answer.substr(c.answer.size() - 3) == "…") {
      const std::string prefix = c.answer.substr(0, c.answer.size() - 3);
      EXPECT_EQ(answer.rfind(prefix, 0), 0u) << answer;
      EXPECT_GT(answer.size(), prefix.size());
    } else if (c.answer.rfind("ok ", 0) == 0) {
      // The key after "vk-" differs from call to call, so successful answers are compared by their
      // start.
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  route("get_phone_vcode", {{"raw", body130}});
  const std::string bad = call("qlm_send_vcode", {{"phone", "1"}});
  EXPECT_EQ(bad.rfind("error QLM|BAD_JSON|响应不是 JSON: ", 0), 0u) << bad;
  const std::string tail = "；报文开头: " + cut120;
  ASSERT_GE(bad.size(), tail.size());
  // The parser's own wording stands between the fixed start and this tail, so the two ends are
  // checked separately.
  EXPECT_EQ(bad.substr(bad.size() - tail.size()), tail);
}

TEST_F(QlmSim, SessionExpiryAndLifetimes) {
  // The lifetime arrives as text and in seconds: "3600" becomes 3,600,000 ms.
  user("alice", "pw", {{"stime", "3600"}});
  const json a = ok("qlm_account_login", {{"uname", "alice"}, {"pwd", "pw"}});
  EXPECT_NEAR(static_cast<double>(a["tokenExpireAtMs"].get<std::int64_t>()),
              static_cast<double>(qlm_now_ms() + 3'600'000), 60'000);
  // Empties the log, so that the next check does not count the sign-in.
  requests();

  // Always 3030: one re-login, then the second 3030 is the answer.
  account({{"always3030", true}});
  EXPECT_EQ(call("qlm_account_score"), "error QLM|3030|登录已失效");
  // The first balance request meets 3030, the re-login brings a login and its own balance request,
  // and the last entry is the repeated call. No second login follows, so an account that stays
  // expired cannot cause a loop.
  EXPECT_EQ(kinds(requests()), (std::vector<std::string>{"get_user_att", "login", "get_user_att", "get_user_att"}));
  // 30301 is not an expired session: no re-login.
  account({{"always3030", false}});
  // Starts with the same digits as 3030, so it would be caught if the code were compared by
  // prefix.
  route("get_user_att", {{"body", {{"code", 30301}, {"msg", "m"}}}});
  EXPECT_EQ(call("qlm_account_score"), "error QLM|30301|m");
  EXPECT_EQ(kinds(requests()), (std::vector<std::string>{"get_user_att"}));
  route("get_user_att", json::object());

  // Expired tokens: signs in again by itself; an omitted score is written as the empty text.
  account({{"expireTokens", true}});
  EXPECT_EQ(call("qlm_account_score"), "ok \"\"");
  EXPECT_EQ(kinds(requests()), (std::vector<std::string>{"get_user_att", "login", "get_user_att", "get_user_att"}));
  EXPECT_EQ(sql_text("SELECT score FROM qlm_account"), "");

  // Without a digest in the keyring.
  ASSERT_TRUE(credential_remove("vornale-qlm", "pwd_md5:alice").ok());
  account({{"expireTokens", true}});
  EXPECT_EQ(call("qlm_account_score"), "error QLM|NO_CREDENTIAL|登录已失效，请重新输入密码");
  EXPECT_EQ(call("qlm_account_relogin"), "error QLM|NO_CREDENTIAL|本机没有保存凭据，请重新输入密码");
  EXPECT_EQ(ok("qlm_account_get")["hasCredential"], false);
}

TEST_F(QlmSim, TokenFormsAndBalanceKeeping) {
  struct Case {
    json token;
    bool accepted;
  };
  // A number is accepted and stored as its text, while null and the empty text count as no token
  // even though the vendor reported success.
  const Case cases[] = {{12345, true}, {nullptr, false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.dump());
    user("t", "pw", {{"token", c.token}, {"score", "5"}});
    const std::string answer = call("qlm_account_login", {{"uname", "t"}, {"pwd", "pw"}});
    if (c.accepted) {
      EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
      EXPECT_EQ(sql_text("SELECT token FROM qlm_account"), "12345");
    } else {
      EXPECT_EQ(answer, "error QLM|NO_TOKEN|登录成功但未返回 token");
    }
  }
  // A second sign-in whose balance request fails keeps the balance; "0" replaces it.
  user("k", "pw", {{"score", "9"}});
  EXPECT_EQ(ok("qlm_account_login", {{"uname", "k"}, {"pwd", "pw"}})["score"], "9");
  // The balance is an extra: its failure neither fails the sign-in nor wipes the 9 already stored.
  route("get_user_att", {{"status", 500}, {"raw", "x"}});
  EXPECT_EQ(ok("qlm_account_login", {{"uname", "k"}, {"pwd", "pw"}})["score"], "9");
  route("get_user_att", json::object());
  // A balance of "0" is a real value and must not be taken for a missing one.
  user("k", "pw", {{"score", "0"}});
  EXPECT_EQ(ok("qlm_account_login", {{"uname", "k"}, {"pwd", "pw"}})["score"], "0");
}

TEST_F(QlmSim, TheLatestSignInIsTheAccountAndClearBringsTheEarlierBack) {
  user("alice", "a");
  user("bob", "b");
  ok("qlm_account_login", {{"uname", "alice"}, {"pwd", "a"}});
  ok("qlm_account_login", {{"uname", "bob"}, {"pwd", "b"}});  // most likely within the same second
  EXPECT_EQ(ok("qlm_account_get")["account"]["uname"], "bob");
  // Signing in again moves an existing row to the front, so the order follows the latest sign-in
  // and not the first.
  ok("qlm_account_login", {{"uname", "alice"}, {"pwd", "a"}});
  EXPECT_EQ(ok("qlm_account_get")["account"]["uname"], "alice");
  ok("qlm_account_login", {{"uname", "bob"}, {"pwd", "b"}});

  // Clearing removes the current row and its digest only. Alice's row and digest are still there,
  // so she becomes the account again and can sign in without a password.
  EXPECT_EQ(call("qlm_account_clear"), "ok null");
  EXPECT_EQ(secret_tool_lookup("pwd_md5:bob"), "");
  const json back = ok("qlm_account_get");
  EXPECT_EQ(back["account"]["uname"], "alice");
  EXPECT_EQ(back["hasCredential"], true);
  // The entry removed outside: clear still deletes the row.
  ASSERT_TRUE(credential_remove("vornale-qlm", "pwd_md5:alice").ok());
  EXPECT_EQ(call("qlm_account_clear"), "ok null");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM qlm_account"), "0");
  // Four sign-ins of two requests each, login and balance, make the 8.
  EXPECT_TRUE(requests().size() == 8u);  // clearing never contacts the vendor
}

// Run without a session bus, and with a keyring never unlocked: a sign-in the vendor accepts fails with KEYRING and writes nothing.
TEST_F(QlmSim, NoStoreSignInFailsWithKeyringAndLeavesTheTable) {
  user("alice", "pw");
  const std::string answer = call("qlm_account_login", {{"uname", "alice"}, {"pwd", "pw"}});
  // The text after the prefix comes from the keyring and depends on the setup, so the next check
  // only asks that there is some.
  EXPECT_EQ(answer.rfind("error QLM|KEYRING|保存凭据失败: ", 0), 0u) << answer;
  EXPECT_GT(answer.size(), std::string("error QLM|KEYRING|保存凭据失败: ").size());
  // A row without its digest could not sign in again, so the failed save must leave no row at all.
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM qlm_account"), "0");
  EXPECT_EQ(call("qlm_account_get"), R"(ok {"account":null,"hasCredential":false})");
}

// Run by keyring_phases.sh (see CMakeLists) over one database: signed in while the keyring is unlocked, the same
// keyring then locked with no unlock prompt possible, then unlocked again.
class QlmLockedKeyring : public QlmSim {
 protected:
  void SetUp() override {
    if (!test::keyring_phase()) GTEST_SKIP() << "runs under keyring_phases.sh";
    QlmSim::SetUp();
  }
  std::filesystem::path db_folder() const override { return test::keyring_phase_dir(); }
};

TEST_F(QlmLockedKeyring, SigningInAgainFailsOnTheLockedKeyringNotForWantOfADigest) {
  user("alice", "pw");
  // SetUp skips the test when there is no phase, so the optional holds a value here.
  switch (*test::keyring_phase()) {
    case test::KeyringPhase::SAVED:
      ok("qlm_account_login", {{"uname", "alice"}, {"pwd", "pw"}});
      break;
    case test::KeyringPhase::LOCKED: {
      // The digest exists but cannot be read. Reporting NO_CREDENTIAL instead would send the user
      // to retype a password that is still stored.
      const std::string locked = std::string("error QLM|KEYRING|") + CREDENTIAL_LOCKED_TEXT;
      EXPECT_EQ(call("qlm_account_relogin"), locked);
      account({{"expireTokens", true}});  // the automatic re-login of an authenticated call
      EXPECT_EQ(call("qlm_account_score"), locked);
      // Only a probe: the account shows, its digest as not at hand.
      const json got = ok("qlm_account_get");
      EXPECT_EQ(got["account"]["uname"], "alice");
      EXPECT_EQ(got["hasCredential"], false);
      break;
    }
    case test::KeyringPhase::UNLOCKED:
      // No password is given, so this works only if the locked phase left the stored digest alone.
      EXPECT_EQ(ok("qlm_account_relogin")["uname"], "alice");
      EXPECT_EQ(ok("qlm_account_get")["hasCredential"], true);
      break;
  }
}

}  // namespace
}  // namespace vornale
