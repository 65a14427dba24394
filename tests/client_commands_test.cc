// login, logout, status, service, keygen and realityconf run as a user runs them, each test with
// its own configuration home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/encoding.h"
#include "base/json.h"
#include "keygen/keygen.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zolmer::testing {
namespace {

namespace fs = std::filesystem;

// These tests run the client commands as child processes and check the exit status, the exact
// output and the files left behind. Zolmer() points each run at directories below dir_, so runs
// within one test share a configuration while separate tests do not. The saved config file links
// the commands: login writes it, status and service read it, and logout removes it, which is why
// several tests log in first. keygen and realityconf are checked without a login, by the keys they
// print and the files they write.
class ClientCommandsTest : public ::testing::Test {
 protected:
  // zolmer with HOME and XDG_CONFIG_HOME inside the test's directory and no inherited token.
  RunResult Zolmer(std::vector<std::string> args,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    // Both token names are removed so that a token in the developer's own shell cannot make a
    // login succeed that should be refused.
    std::map<std::string, std::optional<std::string>> e = {
        {"HOME", dir_ / "home"},
        {"XDG_CONFIG_HOME", dir_ / "xdg"},
        {"ZOLMER_TOKEN", std::nullopt},
        {"WOBAL_TOKEN", std::nullopt},
    };
    // Applied last, so a test's own entries win, for example to unset HOME or to supply a token.
    for (auto& [k, v] : env) e[k] = v;
    return RunZolmer(std::move(args), std::move(e));
  }
  // Where the command must put its file, given the XDG_CONFIG_HOME set above. Tests also write
  // here beforehand to stage an earlier state.
  std::string ConfigFile() const { return dir_ / "xdg/zolmer/config.json"; }
  static mode_t Mode(const std::string& p) {
    // Zeroed so that a path that cannot be read gives mode 0 and not leftover memory.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type, so
    // the result compares directly with values such as 0600.
    return st.st_mode & 07777;
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // directory.
  TempDir dir_;
};

TEST_F(ClientCommandsTest, LoginSavesAndStatusShows) {
  // The relay may come before or after the flags; a flag's value is never taken for the relay.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"relay.example.com", "-token", "1234567890123"},
        std::vector<std::string>{"-token", "1234567890123", "relay.example.com"},
        std::vector<std::string>{"--token=1234567890123", "--relay", "relay.example.com"}}) {
    std::vector<std::string> full = {"login"};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = Zolmer(full);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Logged in to wss://relay.example.com\nSaved to " + ConfigFile() +
                         "\n\nBring a service online:\n  zolmer up 3000\n");
    // Compared byte for byte, which fixes the key order and the indent. All three spellings of the
    // arguments must produce the same file.
    EXPECT_EQ(TempDir::Read(ConfigFile()),
              "{\n  \"relay\": \"wss://relay.example.com\",\n  \"transport\": \"ws\",\n"
              "  \"token\": \"1234567890123\"\n}\n");
  }
  // The file holds the token, so only its owner may read it, and the directory must give group and
  // others nothing.
  EXPECT_EQ(Mode(ConfigFile()), 0600u);
  EXPECT_EQ(Mode(dir_ / "xdg/zolmer") & 077, 0u);

  const RunResult s = Zolmer({"status"});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out,
            "Relay:  wss://relay.example.com\nKey:    12345678\u20260123\nWire:   ws\n"
            "Routes: none saved \u2014 run `zolmer up 3000` to expose one\nConfig: " +
                ConfigFile() + "\n");
}

TEST_F(ClientCommandsTest, LoginKeepsSavedRoutesAndTakesTheTokenFromTheEnvironment) {
  // An earlier state with another relay, two routes and a remembered name, but no token. Login may
  // replace only the connection settings.
  TempDir::Write(ConfigFile(),
                 R"({"relay":"wss://old","routes":{"web":"127.0.0.1:3000","api":"h:1"},)"
                 R"("autonames":{"127.0.0.1:3000":"web"}})");
  const RunResult r =
      Zolmer({"login", "-transport", "tls", "relay.example.com:7443"}, {{"WOBAL_TOKEN", "abc"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto saved = base::JsonParse(TempDir::Read(ConfigFile())).value();
  EXPECT_EQ(saved["relay"], "relay.example.com:7443");  // not a WebSocket URL for tls
  EXPECT_EQ(saved["transport"], "tls");
  EXPECT_EQ(saved["token"], "abc");
  EXPECT_EQ(saved["routes"].size(), 2u);
  EXPECT_EQ(saved["autonames"]["127.0.0.1:3000"], "web");

  const RunResult s = Zolmer({"status"});
  // A token as short as "abc" is masked entirely, and four dots do not give away its length.
  // Routes are listed by name, so api comes before web although the file has them the other way
  // round.
  EXPECT_EQ(s.out,
            "Relay:  relay.example.com:7443\nKey:    \u2022\u2022\u2022\u2022\nWire:   tls\n"
            "Routes:\n  api              -> h:1\n  web              -> 127.0.0.1:3000\n"
            "Config: " +
                ConfigFile() + "\n");
}

TEST_F(ClientCommandsTest, LoginRefusals) {
  // message may stand anywhere in standard error, so a case can give just the part that matters.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string message;
  };
  // Status 1 means that something needed is missing, and 2 that a flag itself is wrong. An
  // explicit blank -relay is such a flag error, even when a usable relay follows as a plain
  // argument.
  const Case cases[] = {
      {{"login", "-token", "t"},
       {},
       1,
       "zolmer login: need a relay, e.g. `zolmer login wss://relay.example.com -token <TOKEN>`"},
      {{"login", "relay.example.com"},
       {},
       1,
       "zolmer login: need -token (the relay's ZOLMER_TOKEN). Generate one with `zolmer token`."},
      {{"login", "relay.example.com"},
       {{"ZOLMER_TOKEN", ""}, {"WOBAL_TOKEN", "legacy"}},
       1,
       "zolmer login: need -token"},  // a present but empty ZOLMER_TOKEN is not replaced
      {{"login", "-bogus"}, {}, 2, "flag provided but not defined: -bogus"},
      // A blank relay is no relay: never saved as "wss:// ".
      {{"login", " ", "-token", "t"}, {}, 1, "zolmer login: need a relay"},
      {{"login", "-relay", " ", "-token", "t", "relay.example.com"},
       {},
       2,
       "zolmer login: --relay is blank \u2014 give the relay's address"},
      {{"login", "x", "-token", "t"},
       {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}},
       1,
       "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    const RunResult r = Zolmer(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The cases share one directory, so the file must be absent after each of them, and a refused
    // login leaves nothing behind.
    EXPECT_FALSE(fs::exists(ConfigFile()));
  }
  // Asking for help prints the flags with status 0, whereas the unknown flag above ends with 2.
  const RunResult help = Zolmer({"login", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -transport string\n    \twire: ws | tls | tcp (default \"ws\")\n"),
            std::string::npos)
      << help.err;
}

TEST_F(ClientCommandsTest, AnUnreadableConfigIsReportedAndKept) {
  // JSON cut off after the key, as an interrupted write might leave it.
  TempDir::Write(ConfigFile(), "{\"relay\": ");
  const RunResult s = Zolmer({"status"});
  // status only reads, so it warns, carries on as if nothing were saved and still succeeds. login
  // would have to overwrite the file, so it refuses.
  EXPECT_EQ(s.status, 0);
  EXPECT_NE(s.err.find("zolmer: ignoring unreadable config " + ConfigFile() + ": "),
            std::string::npos);
  EXPECT_TRUE(s.out.starts_with("Not connected yet.\n"));
  // The refusal names the file and the way out; the commands that carry on say the same.
  const std::string refusal = "refusing to overwrite unreadable config " + ConfigFile() + ": ";
  const std::string way_out = " \u2014 repair or remove it\n";
  const RunResult l = Zolmer({"login", "relay.example.com", "-token", "t"});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("zolmer login: " + refusal), std::string::npos) << l.err;
  EXPECT_TRUE(l.err.ends_with(way_out)) << l.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"up", "3000", "-relay", "127.0.0.1:1", "-transport", "tcp"},
        std::vector<std::string>{"tcp", "22", "-relay", "127.0.0.1:1"}}) {
    // Started as a Process and not through Zolmer(), because these commands are meant to keep
    // running: the test waits for text on standard error, not for an exit.
    ProcessOptions o;
    o.args = args;
    o.env = {{"HOME", dir_ / "home"}, {"XDG_CONFIG_HOME", dir_ / "xdg"}, {"ZOLMER_TOKEN", "t"}};
    Process p(o);
    const std::string warning = "zolmer: WARNING nothing will be remembered: " + refusal;
    ASSERT_TRUE(p.WaitForStderr(warning, std::chrono::seconds(20))) << p.err();
    // A second wait is needed because the parse error stands between the two texts and the output
    // may arrive in pieces.
    ASSERT_TRUE(p.WaitForStderr(way_out, std::chrono::seconds(20))) << p.err();
    const std::string err = p.err();
    // The advice must follow the warning, as the end of the same message.
    EXPECT_LT(err.find(warning), err.find(way_out)) << err;
  }
  // After every command above, the damaged file still has its exact bytes, so the user can repair
  // it.
  EXPECT_EQ(TempDir::Read(ConfigFile()), "{\"relay\": ");
}

TEST_F(ClientCommandsTest, LogoutTwice) {
  ASSERT_EQ(Zolmer({"login", "r", "-token", "t"}).status, 0);
  // The second round finds no config file and must report the same success.
  for (int i = 0; i < 2; ++i) {
    const RunResult r = Zolmer({"logout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Logged out.\n");
  }
  EXPECT_FALSE(fs::exists(ConfigFile()));
  const RunResult s = Zolmer({"status"});
  // Without a config, status falls back to the text for a first start and still names the path
  // where the file would be.
  EXPECT_EQ(s.out,
            "Not connected yet.\nGet started:  zolmer up 3000 --relay wss://your-relay "
            "--token <KEY>\nConfig:       " +
                ConfigFile() + "\n");
}

TEST_F(ClientCommandsTest, ServiceWritesTheUnitAndEnablesIt) {
  EXPECT_EQ(Zolmer({"service"}).status, 1);  // not connected yet
  ASSERT_EQ(Zolmer({"login", "r", "-token", "t"}).status, 0);

  // systemctl is the user's service manager: a stand-in on PATH records what it was asked.
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  const std::string log = dir_ / "systemctl.log";
  // The first round lets systemctl succeed and the second makes it fail. The unit is written
  // either way, so service returns 0 in both and only the closing advice differs.
  for (int exit_code : {0, 1}) {
    // The script appends its arguments to the log, so the calls of both rounds can be checked
    // together at the end.
    TempDir::Write(bin + "/systemctl", "#!/bin/sh\necho \"$@\" >> " + log + "\nexit " +
                                           std::to_string(exit_code) + "\n");
    fs::permissions(bin + "/systemctl", fs::perms::owner_all);
    const RunResult r = Zolmer({"service"}, {{"PATH", bin + ":/usr/bin:/bin"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string unit_path = dir_ / "xdg/systemd/user/zolmer.service";
    EXPECT_TRUE(r.out.starts_with("Wrote " + unit_path + "\n")) << r.out;
    if (exit_code == 0) {
      EXPECT_NE(r.out.find("\nzolmer now starts on login"), std::string::npos);
    } else {
      EXPECT_TRUE(r.out.ends_with(
          "\nEnable it yourself with:\n  systemctl --user enable --now zolmer.service\n"));
    }
    // The unit must name the executable by its resolved path, hence canonical on the expected side
    // too.
    EXPECT_EQ(TempDir::Read(unit_path),
              "[Unit]\nDescription=zolmer tunnel\nAfter=network-online.target\n"
              "Wants=network-online.target\n\n[Service]\nExecStart=" +
                  fs::canonical(ZolmerPath()).string() +
                  " up\nRestart=always\nRestartSec=3\n\n[Install]\nWantedBy=default.target\n");
    // Unlike the config, the unit contains no token, so others may read it.
    EXPECT_EQ(Mode(unit_path), 0644u);
  }
  // Two calls per round. The second pair shows that enable is still tried after daemon-reload has
  // failed.
  EXPECT_EQ(TempDir::Read(log),
            "--user daemon-reload\n--user enable --now zolmer.service\n"
            "--user daemon-reload\n--user enable --now zolmer.service\n");
  // The home's .config is not used while XDG_CONFIG_HOME is set.
  EXPECT_FALSE(fs::exists(dir_ / "home/.config/systemd"));
}

// The unit must run `up` on the file `service -c` checked, not on the default one.
TEST_F(ClientCommandsTest, ServiceUnitKeepsTheGivenConfigFile) {
  // The elsewhere directory does not exist yet, so login has to create it.
  const std::string config = dir_ / "elsewhere/work.json";
  ASSERT_EQ(Zolmer({"login", "r", "-token", "t", "-c", config}).status, 0);
  const std::string bin = dir_ / "bin";
  fs::create_directories(bin);
  TempDir::Write(bin + "/systemctl", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin + "/systemctl", fs::perms::owner_all);
  const RunResult r = Zolmer({"service", "-c", config}, {{"PATH", bin + ":/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string unit = TempDir::Read(dir_ / "xdg/systemd/user/zolmer.service");
  // The newlines at both ends make this match the whole line, so nothing may follow the config
  // path.
  EXPECT_NE(
      unit.find("\nExecStart=" + fs::canonical(ZolmerPath()).string() + " up -c " + config + "\n"),
      std::string::npos)
      << unit;
}

TEST_F(ClientCommandsTest, ServiceUnitNamesAnUnusualPathSoSystemdFindsIt) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_EQ(Zolmer({"login", "r", "-token", "t"}).status, 0);
  // Has a blank, a percent sign and a dollar sign, each of which can have a meaning of its own in
  // a unit file.
  const std::string odd = dir_ / "my tools 100%$x";
  fs::create_directories(odd);
  // The executable itself is copied there because service writes the path of the program that is
  // running into the unit.
  fs::copy_file(ZolmerPath(), odd + "/zolmer");
  fs::permissions(odd + "/zolmer", fs::perms::owner_all);
  ProcessOptions o;
  o.program = odd + "/zolmer";
  o.args = {"service"};
  // With this PATH no systemctl can be found, and service must still write the unit and return 0.
  o.env = {{"HOME", dir_ / "home"}, {"XDG_CONFIG_HOME", dir_ / "xdg"}, {"PATH", "/nonexistent"}};
  const RunResult r = testing::Run(o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string unit_path = dir_ / "xdg/systemd/user/zolmer.service";
  // The blank calls for quotes, and the percent sign is doubled because systemd expands single
  // ones as specifiers. The dollar sign stays as it is in the program's path.
  EXPECT_NE(TempDir::Read(unit_path).find("ExecStart=\"" + dir_.path().string() +
                                          "/my tools 100%%$x/zolmer\" up\n"),
            std::string::npos)
      << TempDir::Read(unit_path);
  // Lets systemd parse the unit and look for the program it names, which proves the quoting by
  // more than a text comparison.
  ProcessOptions verify;
  verify.program = "/usr/bin/systemd-analyze";
  verify.args = {"verify", unit_path};
  const RunResult v = testing::Run(verify);
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_F(ClientCommandsTest, KeygenPrintsAConsistentKeyPair) {
  const RunResult r = Zolmer({"keygen", "ignored"});
  ASSERT_EQ(r.status, 0);
  std::smatch m;
  // 43 characters hold a 32-byte key without padding, and the 16 hex digits of the short id stand
  // for 8 bytes.
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("PrivateKey: ([A-Za-z0-9_-]{43})\nPublicKey:  ([A-Za-z0-9_-]{43})\n"
                 "ShortId:    ([0-9a-f]{16})\n")))
      << r.out;
  const auto priv = base::Base64Decode(m[1].str(), base::Base64Alphabet::kURL, false).value();
  // Derives the public key from the printed private one. The pattern above would also accept two
  // keys that do not belong together.
  EXPECT_EQ(base::Base64URLRaw(keygen::X25519PublicKey(priv).value()), m[2].str());
}

TEST_F(ClientCommandsTest, RealityconfWritesBothFiles) {
  const std::string out = dir_ / "out";
  // Made beforehand because realityconf does not create its output directory; the refusals below
  // include a missing one.
  fs::create_directories(out);
  // Files left by an earlier run, readable by all, are replaced by private ones.
  for (const char* name : {"/server.json", "/client.json"}) {
    TempDir::Write(out + name, "{}");
    ::chmod((out + name).c_str(), 0644);
  }
  // No port is given anywhere, so the checks below also cover the defaults: 443 for the public
  // side and for -dest, and 7000 for -control.
  const std::vector<std::string> args = {"realityconf",
                                         "-privkey",
                                         "PRIV",
                                         "-pubkey",
                                         "PUB",
                                         "-shortid",
                                         "0123456789abcdef",
                                         "-server",
                                         "relay.example.com",
                                         "-dest",
                                         "site.example",
                                         "-control",
                                         "127.0.0.1",
                                         "-out",
                                         out};
  const RunResult r = Zolmer(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string server_text = TempDir::Read(out + "/server.json");
  const std::string client_text = TempDir::Read(out + "/client.json");
  // A mode passed when opening a file counts only if the file is created, so the 0644 files staged
  // above would show it if they were merely rewritten in place.
  EXPECT_EQ(Mode(out + "/server.json"), 0600u);
  EXPECT_EQ(Mode(out + "/client.json"), 0600u);
  // Exactly the two results, with no temporary file left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
  EXPECT_TRUE(server_text.ends_with("}\n"));
  auto server = base::JsonParse(server_text).value();
  auto client = base::JsonParse(client_text).value();
  // The id is new on each run, so it is read from the server file and then expected in the client
  // file and in the printed text.
  const std::string uuid = server["inbounds"][0]["users"][0]["uuid"];
  EXPECT_EQ(client["outbounds"][0]["uuid"], uuid);
  EXPECT_EQ(server["_note"],
            "agents connect to relay.example.com:443; pipe forwards their stream to relay control "
            "127.0.0.1:7000");
  const auto& reality = server["inbounds"][0]["tls"]["reality"];
  EXPECT_EQ(reality["handshake"]["server"], "site.example");
  EXPECT_EQ(reality["handshake"]["server_port"], 443);
  // The server keeps a list of short ids, while the client has the single one as a plain string.
  EXPECT_EQ(reality["short_id"], base::Json::array({"0123456789abcdef"}));
  EXPECT_EQ(client["outbounds"][0]["tls"]["reality"]["short_id"], "0123456789abcdef");
  EXPECT_EQ(client["inbounds"][0]["listen_port"], 1080);
  // Keys are written sorted at every level, two blanks deep.
  EXPECT_TRUE(server_text.starts_with("{\n  \"_note\": ")) << server_text;
  // "flow" sorts before "server", which shows the order inside a nested object and not just at the
  // top.
  EXPECT_LT(client_text.find("\"flow\""), client_text.find("\"server\""));
  EXPECT_EQ(r.out, "wrote " + out + "/server.json\nwrote " + out + "/client.json\n" +
                       "\nREALITY pipe generated (sing-box >= 1.8). VLESS uuid: " + uuid +
                       "\n\n  VPS:    sing-box run -c server.json     # public REALITY on :443, "
                       "borrowing www.microsoft.com\n          relay -control 127.0.0.1:7000 ... "
                       "# relay listens plain on localhost only\n  Local:  sing-box run -c "
                       "client.json     # SOCKS on 127.0.0.1:1080\n          agent -transport "
                       "tcp -via socks5://127.0.0.1:1080 -relay 127.0.0.1:7000 -target "
                       "127.0.0.1:3000 -name demo\n\nRun 'sing-box check -c server.json' and "
                       "'-c client.json' before starting.\n");

  // A second run differs only in the user id.
  const RunResult again = Zolmer(args);
  ASSERT_EQ(again.status, 0);
  auto server2 = base::JsonParse(TempDir::Read(out + "/server.json")).value();
  const std::string uuid2 = server2["inbounds"][0]["users"][0]["uuid"];
  EXPECT_NE(uuid2, uuid);
  // Puts the first id into the second result, so that comparing the whole documents finds any
  // other difference.
  server2["inbounds"][0]["users"][0]["uuid"] = uuid;
  EXPECT_EQ(server2, server);
}

TEST_F(ClientCommandsTest, RealityconfRefusals) {
  const std::vector<std::string> keys = {"-privkey", "a", "-pubkey", "b",
                                         "-shortid", "c", "-server", "d"};
  // Adds the extra flags to a complete set of required ones, so each case can fail only on what it
  // adds.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"realityconf"};
    args.insert(args.end(), keys.begin(), keys.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Ports must be numbers, so a service name such as https is refused. In the last case the
  // directory is missing and the error names the first file to be written.
  const Case cases[] = {
      {{"realityconf", "-privkey", "a"},
       "need -privkey, -pubkey, -shortid (from keygen) and -server"},
      {with({"-dest", "site:https"}), "bad -dest: strconv.Atoi: parsing \"https\": invalid syntax"},
      {with({"-control", "h:x"}), "bad -control: strconv.Atoi: parsing \"x\": invalid syntax"},
      {with({"-out", dir_ / "missing"}), "write " + (dir_ / "missing") + "/server.json: open " +
                                             (dir_ / "missing") +
                                             "/server.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    const RunResult r = Zolmer(c.args);
    EXPECT_EQ(r.status, 1);
    // Only the end of the line is fixed; what stands before the message is left open.
    EXPECT_TRUE(r.err.ends_with(" " + c.message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A -port that is not a number already fails while the flags are read, which gives 2, whereas
  // the values above are refused later with 1.
  EXPECT_EQ(Zolmer({"realityconf", "-port", "x"}).status, 2);
}

}  // namespace
}  // namespace zolmer::testing
