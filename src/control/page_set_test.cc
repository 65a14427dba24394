/*
 * Exercises the return-path filter, the checksum loader with its reduction to platform keys, and
 * the embedded templates and assets, all by direct calls without a running server. The checksum
 * test writes a file into the test's temporary directory and follows it through both steps. The
 * page tests parse the complete template set with a clock that returns a default time, then either
 * look blocks up by name or render pages from a model built by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "control/pages.h"
#include "tmpl/funcs.h"

namespace zolmer::control {
namespace {

TEST(SafeNextTest, KeepsLocalPathsOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Accepted paths come back re-escaped and without the fragment, so "/audit?page=2#top" gives
  // "/audit?page=2", while "/q?" keeps its bare question mark. A raw tab or line break after the
  // first slash gets past the opening prefix check, so those rows depend on the later steps for
  // the fallback.
  const Case cases[] = {
      {"", "/settings"},
      {"/keys", "/keys"},
      {"/audit?page=2#top", "/audit?page=2"},
      {"/settings/sso", "/settings/sso"},
      {"/a%20b/c", "/a%20b/c"},
      {"/q?", "/q?"},
      {"keys", "/settings"},
      {"//evil.example", "/settings"},
      {"//evil.example/keys", "/settings"},
      {"https://evil.example/", "/settings"},
      {"javascript:alert(1)", "/settings"},
      {" /keys", "/settings"},
      // Browsers read a backslash as a slash and drop tabs and line breaks: none of these may come
      // out as a path that starts a host name.
      {"/\\evil.example", "/%5Cevil.example"},
      {"/\\\\evil.example", "/%5C%5Cevil.example"},
      {"/%09/evil.example", "/%09/evil.example"},
      {"/%2F/evil.example", "/%2F/evil.example"},
      {"/%5C%5Cevil.example", "/%5C%5Cevil.example"},
      {"/\t/evil.example", "/settings"},
      {"/\n/evil.example", "/settings"},
      {"/%zz", "/settings"},
      {"/<script>", "/%3Cscript%3E"},
  };
  // A failed row prints its input and the loop goes on, so one run shows each row that is wrong.
  for (const auto& c : cases) EXPECT_EQ(SafeNext(c.in), c.want) << c.in;
}

TEST(ChecksumsTest, ReadsSumLinesAndTheManifest) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/checksums-test.txt";
  // The file holds the Linux sum in upper case, so comparing with this lower-case text also tests
  // the conversion. The Windows sum is 63 nines and an "f", which makes 64 hex digits.
  const std::string linux_sum(64, 'a'), windows_sum = std::string(63, '9') + "f";
  // Fields are split at any white space, so leading blanks, trailing blanks and a tab make no
  // difference. Lines with four, one or no fields are skipped because exactly two are required.
  ASSERT_TRUE(base::WriteFileAtomic(path,
                                    std::string(64, 'A') + "  zolmer_linux_amd64\n" + "  " +
                                        windows_sum + " *zolmer_windows_amd64.exe  \n" +
                                        "1111 two words here\n"
                                        "just-one-field\n"
                                        "\n"
                                        "2222\tREADME.md\n"
                                        // Not digests: the installers would carry them as code.
                                        "\";reboot;\"  zolmer_darwin_arm64\n" +
                                        std::string(63, 'b') + "  zolmer_darwin_amd64\n" +
                                        std::string(64, 'g') + "  zolmer_linux_arm64\n" +
                                        std::string(65, 'c') + "  zolmer_windows_arm64.exe\n",
                                    0644)
                  .has_value());
  const Checksums sums = LoadChecksums(path);
  // Loading checks the number of fields, not the digest, so README.md and the four malformed sums
  // count beside the two good ones.
  EXPECT_EQ(sums.size(), 7u);
  EXPECT_EQ(sums.at("README.md"), "2222");
  EXPECT_EQ(sums.at("zolmer_linux_amd64"), linux_sum);
  EXPECT_EQ(sums.at("zolmer_windows_amd64.exe"), windows_sum);
  EXPECT_EQ(sums.at("zolmer_darwin_arm64"), "\";reboot;\"");
  // Only 64 lower-case hex digits pass: the texts of 63, 65 and 4 characters fail on length, and
  // 64 times "g" fails on the alphabet. "zolmer_windows_amd64.exe" loses 7 characters in front and
  // 4 at the end.
  EXPECT_EQ(DLManifest(sums),
            (Checksums{{"linux_amd64", linux_sum}, {"windows_amd64", windows_sum}}));
  EXPECT_TRUE(LoadChecksums(dir + "/no-such-checksums.txt").empty());
  EXPECT_TRUE(LoadChecksums(dir).empty());  // a directory is no checksum file
}

TEST(PageSetTest, EveryBlockParsesAndAssetsAreEmbedded) {
  auto set = ParsePageTemplates(tmpl::PageFuncs([] { return base::Time(); }));
  // This must stop the test on failure, since the set is dereferenced below.
  ASSERT_TRUE(set.has_value()) << set.error().message();
  for (const char* name :
       {"landing",   "download", "notfound",    "terms",      "privacy",   "network",
        "overview",  "register", "login",       "reauth",     "styles",    "mark",
        "wp",        "trailart", "csrf",        "topnav",     "setnav",    "favicon",
        "app_head",  "stats",    "toolrow",     "os_apple",   "os_win",    "os_linux",
        "os_term",   "cmdrow",   "connectcard", "quickstart", "adddevice", "tunnels_table",
        "passkeyjs", "chk",      "copyjs",      "legalhead"}) {
    EXPECT_TRUE((*set)->Has(name)) << name;
  }
  auto tree = AssetTree();
  for (const char* f : {"fonts/jbm-400.woff2", "fonts/jbm-500.woff2", "fonts/sg-400.woff2",
                        "fonts/sg-500.woff2", "fonts/sg-700.woff2", "shot-overview.jpg"}) {
    auto info = tree->Stat(f);
    ASSERT_TRUE(info.has_value()) << f;
    // The size bound catches an asset that is embedded but empty or cut down to a stub.
    EXPECT_GT(info->size, 1000) << f;
  }
}

// Every page with values a visitor controls (the e-mail, the slug, a tunnel's target) set to
// markup: the output carries them as text.
TEST(PageSetTest, HostileValuesStayText) {
  // The leading quote and angle bracket would close an attribute and its tag if they were not
  // escaped, which would let the two elements after them become markup.
  const std::string evil = "\"><script>alert(1)</script><img src=x onerror=alert(2)>";
  const tmpl::Value tunnel =
      tmpl::Map{{"Name", "web-" + evil}, {"Route", evil},    {"URL", "javascript:alert(3)"},
                {"Target", evil},        {"Status", "live"}, {"Requests", 3},
                {"Errors", 0},           {"Traffic", 5},     {"LastActive", base::Time()},
                {"TCP", false},          {"UDP", false},     {"PubPort", 0}};
  const tmpl::Value view = tmpl::Map{
      {"Active", "overview"},
      {"CSRF", evil},
      {"Base", "example.test"},
      {"Relay", "wss://" + evil},
      {"Email", evil + "@x"},
      {"Slug", evil},
      {"Plan", evil},
      {"Tunnels", tmpl::List{tunnel}},
      {"Error", evil},
      {"Flash", evil},
      {"PrefillEmail", evil},
      {"PrefillSlug", evil},
      {"ActionToken", evil},
      {"MachineName", evil},
      {"CanManage", true},
      {"LoggedIn", true},
      {"MailReady", true},
      {"MailDomain", evil},
      {"TrafficPct", 95},
      {"Suspended", false},
      {"MailActive", 2},
      {"Stats",
       tmpl::Map{{"Online", 1}, {"Down", 0}, {"Requests", 3}, {"Traffic", 10}, {"Errors", 0}}},
  };
  auto set = ParsePageTemplates(tmpl::PageFuncs([] { return base::Time(); }));
  ASSERT_TRUE(set.has_value()) << set.error().message();
  for (const char* page : {"landing", "download", "notfound", "terms", "privacy", "network",
                           "overview", "register", "login", "reauth"}) {
    // A fresh string for each page keeps the searches below to that page's own output.
    std::string out;
    auto r = (*set)->Execute(page, view, out);
    ASSERT_TRUE(r.has_value()) << page << ": " << r.error().message();
    EXPECT_EQ(out.find("<script>alert"), std::string::npos) << page;
    EXPECT_EQ(out.find("<img src=x"), std::string::npos) << page;
    EXPECT_EQ(out.find("href=\"javascript:"), std::string::npos) << page;
  }
  // The same hostile text is there, escaped, where the page shows it.
  std::string out;
  // Without this check, a page that dropped the values altogether would also pass the loop above.
  ASSERT_TRUE((*set)->Execute("login", view, out).has_value());
  EXPECT_NE(out.find("&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace zolmer::control
