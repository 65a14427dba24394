/*
 * Checks the configuration functions on real files: where they look, the bytes and modes they
 * write, how links are treated, and what happens to text that does not decode. The fixture points
 * XDG_CONFIG_HOME at a fresh directory and gathers log output in a string, so tests can pass an
 * empty path as the commands do and then inspect what was logged. Its helpers touch files
 * directly, which keeps expectations independent of the functions under test.
 */
#include "agent/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace zolmer::agent {
namespace {

namespace fs = std::filesystem;

// A private configuration home: XDG_CONFIG_HOME points at a fresh temporary directory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/zolmer-config-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    base::SetLogSink([this](std::string_view line) { log_.append(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture is destroyed; a later
    // log line would otherwise append to a dead string.
    base::SetLogSink(nullptr);
    fs::remove_all(root_);
  }

  // The explicit chmod is needed because a stream creates files under the umask and leaves the
  // mode of an existing file as it was.
  static void Write(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root_;
  std::string log_;
};

Config Sample() {
  Config c;
  c.relay = "wss://relay.example.com";
  c.transport = "ws";
  c.token = "tok";
  // Entered out of order, web before api, so that tests can see the sorting.
  c.routes = {{"web", "127.0.0.1:3000"}, {"api", "127.0.0.1:8080"}};
  c.autonames = {{"127.0.0.1:5173", "k2m9x"}, {"tcp:127.0.0.1:22", "pq7rs"}};
  return c;
}

TEST_F(ConfigTest, PathPrefersTheCurrentFileAndFallsBackToTheLegacyOne) {
  const fs::path current = root_ / "zolmer/config.json";
  const fs::path legacy = root_ / "wobal/config.json";
  // Neither file exists yet, and the answer is still the current location.
  EXPECT_EQ(ConfigPath("").value(), current);
  EXPECT_EQ(ConfigPath("/elsewhere/c.json").value(), "/elsewhere/c.json");

  Write(legacy, R"({"relay":"wss://old"})");
  ASSERT_EQ(ConfigPath("").value(), legacy);
  Config c = MustLoad("");
  EXPECT_EQ(c.relay, "wss://old");
  c.token = "t";
  // The path is worked out again, as a separate command would do it, and must still lead to the
  // legacy file.
  ASSERT_TRUE(SaveConfig(ConfigPath("").value(), c).has_value());
  EXPECT_FALSE(fs::exists(current));  // the save went to the legacy file
  EXPECT_EQ(LoadConfig(legacy).config.token, "t");

  // As soon as the current file exists it wins, although the legacy one is still there.
  Write(current, "{}");
  EXPECT_EQ(ConfigPath("").value(), current);
}

TEST_F(ConfigTest, PathNeedsAHome) {
  ::unsetenv("XDG_CONFIG_HOME");
  // Copied into a string before the variable is removed, since the pointer from getenv may not
  // outlive that. HOME is set again ahead of the assertions because a failing ASSERT leaves the
  // test at once.
  const auto home = std::getenv("HOME") ? std::string(std::getenv("HOME")) : std::string();
  ::unsetenv("HOME");
  auto p = ConfigPath("");
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(MustLoad(""), Config{});
}

TEST_F(ConfigTest, SaveWritesStableIndentedTextWithPrivateModes) {
  // None of the three levels below the root exists, so SaveConfig has to create them all.
  const fs::path path = root_ / "deep/er/zolmer/config.json";
  ASSERT_TRUE(SaveConfig(path, Sample()).has_value());
  const std::string first = Read(path);
  EXPECT_EQ(first,
            "{\n"
            "  \"relay\": \"wss://relay.example.com\",\n"
            "  \"transport\": \"ws\",\n"
            "  \"token\": \"tok\",\n"
            "  \"routes\": {\n"
            "    \"api\": \"127.0.0.1:8080\",\n"
            "    \"web\": \"127.0.0.1:3000\"\n"
            "  },\n"
            "  \"autonames\": {\n"
            "    \"127.0.0.1:5173\": \"k2m9x\",\n"
            "    \"tcp:127.0.0.1:22\": \"pq7rs\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(Mode(path), 0600u);
  // Just the group and other bits are compared, as the umask may take further bits from a new
  // directory.
  EXPECT_EQ(Mode(path.parent_path()) & 077, 0u);
  EXPECT_EQ(Mode(root_ / "deep") & 077, 0u);
  // This second save takes the other path through SaveConfig, where the existing file is loaded
  // and its mode carried over; the bytes must not change.
  ASSERT_TRUE(SaveConfig(path, Sample()).has_value());
  EXPECT_EQ(Read(path), first);
  EXPECT_EQ(LoadConfig(path.string()).config, Sample());
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(EncodeConfig(Config{}), "{}\n");
}

TEST_F(ConfigTest, SaveKeepsTheModeButTightensAFileHoldingAToken) {
  const fs::path path = root_ / "zolmer/config.json";
  Write(path, "{}", 0644);
  Config no_token;
  no_token.relay = "wss://r";
  // Without a token there is nothing to protect, so 0644 survives.
  ASSERT_TRUE(SaveConfig(path, no_token).has_value());
  EXPECT_EQ(Mode(path), 0644u);
  Write(path, "{}", 0640);
  // Sample holds a token, so 0640 loses its group bit and ends as 0600.
  ASSERT_TRUE(SaveConfig(path, Sample()).has_value());
  EXPECT_EQ(Mode(path), 0600u);
  ::chmod(path.c_str(), 0400);
  // The owner may not write to a file of mode 0400, yet the save works: a rename needs write
  // permission on the directory, not on the file it replaces.
  ASSERT_TRUE(SaveConfig(path, Sample()).has_value());
  EXPECT_EQ(Mode(path), 0400u);
}

// Dotfile managers link config.json into a repository: a save replaces the linked file.
TEST_F(ConfigTest, SaveWritesThroughASymlinkedFile) {
  const fs::path real = root_ / "dotfiles/zolmer.json";
  Write(real, R"({"relay":"wss://old"})", 0600);
  fs::create_directories(root_ / "zolmer");
  // A relative link target is resolved from the directory of the link, so this leads from zolmer/
  // back up to dotfiles/zolmer.json.
  fs::create_symlink("../dotfiles/zolmer.json", root_ / "zolmer/config.json");
  Config c = MustLoad("");
  EXPECT_EQ(c.relay, "wss://old");
  c.token = "t";
  ASSERT_TRUE(SaveConfig(ConfigPath("").value(), c).has_value());
  // A rename onto the link's own path would have left a regular file here and the old content in
  // dotfiles.
  EXPECT_TRUE(fs::is_symlink(root_ / "zolmer/config.json"));
  EXPECT_EQ(LoadConfig(real.string()).config, c);
  EXPECT_EQ(Mode(real), 0600u);
}

TEST_F(ConfigTest, LoadReportsWhatDidNotDecode) {
  struct Case {
    const char* text;
    Config want;
    bool error;
  };
  Config partial;
  partial.relay = "wss://r";
  partial.routes = {{"web", "127.0.0.1:3000"}};
  // An unknown key is no error, and a token of the wrong type costs that field alone. The last
  // three yield no fields at all: broken syntax, a value that is not an object, and empty text,
  // which is an error when loading even though SaveConfig may replace such a file.
  const Case cases[] = {
      {R"({"relay":"wss://r","routes":{"web":"127.0.0.1:3000"},"future":1})", partial, false},
      {R"({"relay":"wss://r","token":5,"routes":{"web":"127.0.0.1:3000"}})", partial, true},
      {"{not json", {}, true},
      {"[]", {}, true},
      {"", {}, true},
  };
  const fs::path path = root_ / "zolmer/config.json";
  for (const auto& c : cases) {
    Write(path, c.text);
    Loaded got = LoadConfig(path.string());
    EXPECT_EQ(got.config, c.want) << c.text;
    EXPECT_EQ(got.error.has_value(), c.error) << c.text;
  }
  Loaded missing = LoadConfig((root_ / "nothing.json").string());
  EXPECT_EQ(missing.config, Config{});
  EXPECT_FALSE(missing.error.has_value());
  // A directory exists but cannot be read as a file, so it must not pass for a missing
  // configuration.
  Loaded dir = LoadConfig(root_.string());
  EXPECT_TRUE(dir.error.has_value());
}

TEST_F(ConfigTest, MustLoadLogsOnceAndInvalidFilesAreNeverOverwritten) {
  const fs::path path = root_ / "zolmer/config.json";
  // The relay stands before the syntax error and is still lost: fields are taken only after the
  // whole text has parsed, unlike the case of a field with a wrong type.
  Write(path, "{\"relay\": \"wss://r\", oops");
  EXPECT_EQ(MustLoad(""), Config{});
  EXPECT_NE(log_.find("zolmer: ignoring unreadable config " + path.string() + ": json: "),
            std::string::npos)
      << log_;
  // The captured line includes its newline, so one newline means one log line.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), '\n'), 1);

  auto saved = SaveConfig(path, Sample());
  ASSERT_FALSE(saved.has_value());
  // rfind with position 0 can match at the start alone, which makes this a test for a prefix.
  EXPECT_EQ(saved.error().message().rfind(
                "refusing to overwrite unreadable config " + path.string() + ": json: ", 0),
            0u)
      << saved.error().message();
  EXPECT_TRUE(saved.error().message().ends_with(" \u2014 repair or remove it"))
      << saved.error().message();
  // The refusal must come before anything is written, leaving the old text byte for byte.
  EXPECT_EQ(Read(path), "{\"relay\": \"wss://r\", oops");

  // A blank file holds nothing to lose.
  Write(path, "\n");
  // Loading "\n" gives a parse error as well, but trimming leaves nothing, so the save goes ahead.
  EXPECT_TRUE(SaveConfig(path, Sample()).has_value());
}

// The error of a file that does not parse is logged and shown: it must not carry the token.
TEST_F(ConfigTest, ParseErrorsDoNotRepeatTheToken) {
  const fs::path path = root_ / "zolmer/config.json";
  const std::string secret = "zk_live_8f3Kq2";
  // Both texts stop the parser inside the token string, at the end of input or at a raw line
  // break, which JSON forbids in strings. The text last read at that point would contain the
  // token.
  const std::string texts[] = {
      "{\"relay\": \"wss://r\", \"token\": \"" + secret,            // cut short inside it
      "{\"relay\": \"wss://r\", \"token\": \"" + secret + "\n\"}",  // a line break in it
  };
  for (const auto& text : texts) {
    // Emptied for each text, so the checks below see the log of this round alone.
    log_.clear();
    Write(path, text);
    Loaded got = LoadConfig(path.string());
    ASSERT_TRUE(got.error.has_value()) << text;
    EXPECT_EQ(got.error->message().find(secret), std::string::npos) << got.error->message();
    // Just the tail of the message is cut, so the description of the error is still there.
    EXPECT_EQ(got.error->message().rfind("json: ", 0), 0u) << got.error->message();
    (void)MustLoad("");
    // Shows that something was logged; with an empty log the next check would pass without proving
    // anything.
    EXPECT_NE(log_.find("zolmer: ignoring unreadable config"), std::string::npos) << log_;
    EXPECT_EQ(log_.find(secret), std::string::npos) << log_;
    // SaveConfig builds its own message around the load error, so it is one more way for the token
    // to get out.
    auto saved = SaveConfig(path, Sample());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message().find(secret), std::string::npos) << saved.error().message();
  }
}

TEST_F(ConfigTest, ConfigRoutesAreSortedByName) {
  // The result follows the key order of the map, not the order in which Sample lists the routes.
  auto routes = ConfigRoutes(Sample());
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0], (proto::Route{"api", "127.0.0.1:8080"}));
  EXPECT_EQ(routes[1], (proto::Route{"web", "127.0.0.1:3000"}));
}

}  // namespace
}  // namespace zolmer::agent
