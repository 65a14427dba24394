#include "control/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/browser.h"

namespace zolmer::control {
namespace {

struct Span {
  int x, y, width;
};

// The side of the drawing and its dark runs, read back from the markup; fails the test when the
// markup is not made only of the expected pieces.
struct Drawing {
  int side = 0;
  std::vector<Span> runs;
};

Drawing Parse(const std::string& svg) {
  Drawing d;
  const std::regex open(
      R"re(^<svg xmlns="http://www\.w3\.org/2000/svg" viewBox="0 0 (\d+) (\d+)" )re"
      R"re(shape-rendering="crispEdges" width="100%" height="100%"><rect width="(\d+)" )re"
      R"re(height="(\d+)" fill="#fff"/>)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, open)) << svg.substr(0, 200);
  if (m.empty()) return d;
  d.side = std::stoi(m[1]);
  EXPECT_EQ(m[2], m[1]);
  EXPECT_EQ(m[3], m[1]);
  EXPECT_EQ(m[4], m[1]);
  const std::regex rect(
      R"re(<rect x="(0|[1-9]\d*)" y="(0|[1-9]\d*)" width="([1-9]\d*)" height="1" fill="#000"/>)re");
  auto at = svg.cbegin() + m.length(0);
  std::smatch run;
  while (std::regex_search(at, svg.cend(), run, rect, std::regex_constants::match_continuous)) {
    d.runs.push_back({std::stoi(run[1]), std::stoi(run[2]), std::stoi(run[3])});
    at += run.length(0);
  }
  EXPECT_EQ(std::string(at, svg.cend()), "</svg>");
  return d;
}

// What zbarimg reads from the drawing painted as a grey-scale image, 6 pixels a module.
std::string Scan(const Drawing& d, const std::string& zbarimg) {
  constexpr int kScale = 6;
  const int px = d.side * kScale;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(px) * px, 255);
  for (const Span& r : d.runs) {
    for (int yy = r.y * kScale; yy < (r.y + 1) * kScale; ++yy) {
      for (int xx = r.x * kScale; xx < (r.x + r.width) * kScale; ++xx) {
        pixels[static_cast<std::size_t>(yy) * px + xx] = 0;
      }
    }
  }
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zolmer-qr-" + std::to_string(::getpid()) + ".pgm");
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << px << " " << px << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
  }
  const std::string cmd = zbarimg + " --raw -q " + file.string() + " 2>/dev/null";
  std::string output;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(file);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

TEST(QRSVGTest, VersionOneSymbol) {
  const std::string svg = QRSVG("https://a.io");
  const Drawing d = Parse(svg);
  // 21 modules and the quiet zone of 4 on both sides.
  EXPECT_EQ(d.side, 29);
  ASSERT_FALSE(d.runs.empty());
  // The top row of the top-left finder pattern, right after the quiet zone.
  EXPECT_EQ(d.runs[0].x, 4);
  EXPECT_EQ(d.runs[0].y, 4);
  EXPECT_EQ(d.runs[0].width, 7);
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  EXPECT_EQ(QRSVG("https://a.io"), svg);
}

TEST(QRSVGTest, RunsAreMaximalAndInsideTheQuietZone) {
  for (const std::string& text :
       std::vector<std::string>{"https://a.io", "https://web-pat.zolmer.test",
                                "https://" + std::string(300, 'q') + ".zolmer.test"}) {
    const Drawing d = Parse(QRSVG(text));
    ASSERT_GT(d.side, 8) << text;
    const Span* prev = nullptr;
    for (const Span& r : d.runs) {
      EXPECT_GE(r.x, 4) << text;
      EXPECT_GE(r.y, 4) << text;
      EXPECT_LE(r.x + r.width, d.side - 4) << text;
      EXPECT_LT(r.y, d.side - 4) << text;
      if (prev != nullptr && prev->y == r.y) {
        // Rows are scanned left to right, and two runs of one row never touch.
        EXPECT_GT(r.x, prev->x + prev->width) << text << " row " << r.y;
      } else if (prev != nullptr) {
        EXPECT_GT(r.y, prev->y) << text;
      }
      prev = &r;
    }
  }
}

TEST(QRSVGTest, NothingForTextsItCannotEncode) {
  EXPECT_EQ(QRSVG(""), "");
  EXPECT_EQ(QRSVG(std::string("https://a.io\0evil", 17)), "");
  // Past what the largest symbol holds at level M.
  EXPECT_EQ(QRSVG(std::string(2400, 'x')), "");
  EXPECT_NE(QRSVG(std::string(2000, 'x')), "");
}

// An independent decoder reads the address back from the drawing.
TEST(QRSVGTest, ZbarReadsTheAddress) {
  const std::string zbarimg = zolmer::testing::FindOnPath({"zbarimg"});
  ASSERT_FALSE(zbarimg.empty()) << "no zbarimg on PATH (./dev installs zbar-tools)";
  for (const std::string text :
       {"https://a.io", "https://web-pat.zolmer.test", "https://api-v2-team42.zolmer.test/x?y=1"}) {
    EXPECT_EQ(Scan(Parse(QRSVG(text)), zbarimg), text);
  }
}

}  // namespace
}  // namespace zolmer::control
