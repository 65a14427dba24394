/*
 * Runs the download and asset handlers behind a real HTTP server on a local port and checks the
 * raw bytes of their responses. The fixture fills a temporary directory with two builds and a
 * checksum file, loads the checksums, then starts a server that picks a handler by path prefix.
 * The tests send hand-written requests and compare status, headers and body, covering pinned
 * names, ranges, conditional requests and cache headers. The checksum file has to be on disk
 * before the handler is built, because the pins are compared with the map loaded from it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "control/pages.h"
#include "http/testing.h"

namespace zolmer::control {
namespace {

using namespace std::chrono_literals;

// Asking the server to close the connection is what ends ReadToClose. The extra headers are
// spliced in as they stand, so each must bring its own CRLF.
std::string Get(int port, std::string_view target, std::string_view extra = "") {
  http::RawClient c(port);
  c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x.test\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n");
  return c.ReadToClose();
}

// The 2 keeps the CRLF of the last header, so a search for a whole header line finds it even in
// last place.
std::string HeadOf(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 2);
}

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("dl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    Write("zolmer_linux_amd64", "linux build bytes");
    Write("zolmer_windows_amd64.exe", "windows build");
    // One digest is in upper case and one name has the "*" mark of binary mode. The pins "aabbcc"
    // and "ddeeff" must match all the same.
    Write("checksums.txt",
          "AABBCC  zolmer_linux_amd64\n"
          "ddeeff *zolmer_windows_amd64.exe\n");
    const Checksums sums = LoadChecksums((dir_ / "checksums.txt").string());
    auto dl = DownloadsHandler(dir_.string(), sums);
    auto assets = AssetsHandler();
    server_ = std::make_unique<http::TestServer>(
        [dl, assets](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
          if (r.path.starts_with("/assets/")) co_return co_await assets(r, w);
          co_await dl(r, w);
        });
  }
  void TearDown() override {
    // The server goes before the directory it serves from.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  int port() const { return server_->port(); }

  std::filesystem::path dir_;
  std::unique_ptr<http::TestServer> server_;
};

TEST_F(DownloadsTest, PinnedAndUnpinnedNames) {
  struct Case {
    const char* target;
    const char* status;
    const char* body;
  };
  const Case cases[] = {
      {"/dl/zolmer_linux_amd64", "200", "linux build bytes"},
      {"/dl/aabbcc/zolmer_linux_amd64", "200", "linux build bytes"},
      {"/dl/AABBCC/zolmer_linux_amd64", "200", "linux build bytes"},
      {"/dl/ddeeff/zolmer_windows_amd64.exe", "200", "windows build"},
      // The pin names what the checksum file said at start-up: anything else is a build in the
      // middle of being replaced.
      {"/dl/aabbcd/zolmer_linux_amd64", "404", "not found (build may be mid-deploy — retry)\n"},
      {"/dl/aabbcc/zolmer_darwin_arm64", "404", "not found (build may be mid-deploy — retry)\n"},
      // Only the last element names the file.
      {"/dl/aabbcc/sub/dir/zolmer_linux_amd64", "200", "linux build bytes"},
      {"/dl/zolmer_darwin_arm64", "404", "404 page not found\n"},
      {"/dl/..", "400", "invalid URL path\n"},
  };
  for (const auto& c : cases) {
    const std::string got = Get(port(), c.target);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.target << "\n" << got;
    EXPECT_EQ(http::BodyOf(got), c.body) << c.target;
    // The header is expected on the 404 and 400 answers as well, so a failure in the middle of a
    // deploy is not kept by a cache.
    EXPECT_NE(HeadOf(got).find("Cache-Control: no-store, no-cache, must-revalidate\r\n"),
              std::string::npos)
        << c.target;
  }
  // Without a name the directory is listed.
  const std::string listing = Get(port(), "/dl/");
  EXPECT_TRUE(listing.starts_with("HTTP/1.1 200")) << listing;
  EXPECT_NE(listing.find("zolmer_windows_amd64.exe"), std::string::npos);
}

TEST_F(DownloadsTest, RangesAndConditions) {
  // Both ends of a range count: bytes 6 to 10 of the 17 in "linux build bytes" are the five
  // letters of "build".
  const std::string part = Get(port(), "/dl/zolmer_linux_amd64", "Range: bytes=6-10\r\n");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206")) << part;
  EXPECT_NE(part.find("Content-Range: bytes 6-10/17\r\n"), std::string::npos) << part;
  EXPECT_EQ(http::BodyOf(part), "build");
  // A range that starts past the last byte, 16, cannot be satisfied.
  const std::string past = Get(port(), "/dl/zolmer_linux_amd64", "Range: bytes=100-\r\n");
  EXPECT_TRUE(past.starts_with("HTTP/1.1 416")) << past;
  const std::string full = Get(port(), "/dl/zolmer_linux_amd64");
  EXPECT_NE(full.find("Last-Modified: "), std::string::npos);
  const auto lm = full.find("Last-Modified: ");
  // 15 is the length of "Last-Modified: ". The date is sent back exactly as received, so the file
  // counts as unchanged.
  const std::string date = full.substr(lm + 15, full.find("\r\n", lm) - lm - 15);
  const std::string cached =
      Get(port(), "/dl/zolmer_linux_amd64", "If-Modified-Since: " + date + "\r\n");
  EXPECT_TRUE(cached.starts_with("HTTP/1.1 304")) << cached;
}

TEST_F(DownloadsTest, AssetsAreCachedForAWeekEvenWhenMissing) {
  for (const char* target : {"/assets/fonts/jbm-400.woff2", "/assets/nope.css"}) {
    const std::string got = Get(port(), target);
    EXPECT_NE(HeadOf(got).find("Cache-Control: public, max-age=604800, immutable\r\n"),
              std::string::npos)
        << target << "\n"
        << HeadOf(got);
  }
  const std::string font = Get(port(), "/assets/fonts/jbm-400.woff2");
  EXPECT_TRUE(font.starts_with("HTTP/1.1 200")) << HeadOf(font);
  EXPECT_NE(font.find("Content-Type: font/woff2\r\n"), std::string::npos) << HeadOf(font);
  // A WOFF2 file starts with these four bytes, so the font arrived as binary data and not as an
  // error page.
  EXPECT_EQ(http::BodyOf(font).substr(0, 4), "wOF2");
  EXPECT_TRUE(Get(port(), "/assets/nope.css").starts_with("HTTP/1.1 404"));
  const std::string shot = Get(port(), "/assets/shot-overview.jpg");
  EXPECT_TRUE(shot.starts_with("HTTP/1.1 200")) << HeadOf(shot);
  EXPECT_NE(shot.find("Content-Type: image/jpeg\r\n"), std::string::npos) << HeadOf(shot);
}

}  // namespace
}  // namespace zolmer::control
