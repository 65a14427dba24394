/*
 * Sends hand-written HTTP/1.1 requests to a test server and compares the status, headers and body
 * that come back. The fixture lays out a temporary directory with fixed modification times and
 * wraps it in a tree; its tests hand that tree to a server, fetch through Get and inspect the
 * Answer that Parse cuts from the raw text. Byte ranges are also checked by direct calls to the
 * parser. The last tests put an embedded tree and a form-reading handler behind the same kind of
 * server, without the fixture.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http/date.h"
#include "http/form.h"
#include "http/testing.h"

namespace zolmer::http {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMod = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
// Must name the same instant as kMod: files are stamped with the number, while headers are
// compared with this text.
constexpr const char* kModText = "Mon, 02 Jan 2006 15:04:05 GMT";
// 19 bytes, so the last valid offset is 18; the range cases below spell out these numbers and
// break if the text changes length.
const std::string kHello = "hello, file server\n";

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it flushes and closes at the end of this statement. A write that
  // landed after the time stamp below would move the modification time away from kMod.
  std::ofstream(p, std::ios::binary) << data;
  const struct timespec times[2] = {{kMod, 0}, {kMod, 0}};
  // ASSERT returns from this helper alone: a failure is recorded, but the calling SetUp or test
  // carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string Big() {
  std::string s(1 << 20, '\0');
  // Letters step by 7 modulo 26, so the pattern repeats every 26 bytes and neighbours differ. A
  // slice taken at a wrong offset shows up unless it is off by a multiple of 26.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// A status line, a few headers and the body of one raw response.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    // The leading CRLF ties the match to the start of a line, so a name inside another header's
    // value is not taken for the header. The match is case-sensitive and finds the first such
    // header.
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(key);
    // A marker rather than "", so that a test can tell an absent header from one with an empty
    // value.
    if (at == std::string::npos) return "<none>";
    const auto end = head.find("\r\n", at + key.size());
    return head.substr(at + key.size(), end - at - key.size());
  }
};

Answer Parse(const std::string& raw) {
  Answer a;
  const auto split = raw.find("\r\n\r\n");
  // Keeps the CRLF that ends the last header, since Header looks for one after every value.
  a.head = raw.substr(0, split + 2);
  // "HTTP/1.1 " takes nine characters, so the three status digits start at offset 9.
  a.status = std::atoi(raw.substr(9, 3).c_str());
  a.body = BodyOf(raw);
  return a;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolmer-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    WriteFile(root_ / "hello.txt", kHello);
    // The explicit length keeps the leading NUL, at which a plain C string would end.
    WriteFile(root_ / "data", std::string("\x00\x01\x02binary", 9));
    WriteFile(root_ / "big.bin", Big());
    WriteFile(root_ / "site/index.html", "<p>index</p>");
    WriteFile(root_ / "list/x\"<&'.txt", "x");
    WriteFile(root_ / "list/a:b", "x");
    WriteFile(root_ / "list/sp ace.txt", "x");
    WriteFile(root_ / "list/zdir/inner", "x");
    WriteFile(root_ / "secret.txt", "no");
    ::chmod((root_ / "secret.txt").c_str(), 0);
    // Creating entries updates the directory's own modification time, so it is set after the last
    // file in it is written; the listing test expects kModText as its Last-Modified.
    const struct timespec times[2] = {{kMod, 0}, {kMod, 0}};
    ::utimensat(AT_FDCWD, (root_ / "list").c_str(), times, 0);
    tree_ = DirTree(root_.string());
  }
  void TearDown() override {
    ::chmod((root_ / "secret.txt").c_str(), 0600);
    fs::remove_all(root_);
  }

  // Each call opens its own connection, so no request depends on what an earlier one left behind.
  // Every line in `headers` must end with CRLF, because the blank line that closes the head is
  // appended directly after it.
  Answer Get(TestServer& s, std::string_view target, std::string_view headers = "",
             std::string_view method = "GET") {
    RawClient c(s.port());
    c.Send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
           std::string(headers) + "\r\n");
    // An answer to HEAD declares the file's length but carries no body, so reading stops at the
    // blank line.
    if (method == "HEAD") return Parse(c.ReadUntil("\r\n\r\n"));
    return Parse(c.ReadResponse());
  }

  fs::path root_;
  std::shared_ptr<const FileTree> tree_;
};

TEST_F(FileServerTest, FilesTypesAndRedirects) {
  TestServer s(FileServer(tree_));
  auto a = Get(s, "/hello.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kHello);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("Content-Length"), std::to_string(kHello.size()));
  EXPECT_EQ(a.Header("Last-Modified"), kModText);
  EXPECT_EQ(a.Header("Accept-Ranges"), "bytes");

  // No known extension: the type is sniffed from the first bytes.
  EXPECT_EQ(Get(s, "/data").Header("Content-Type"), "application/octet-stream");

  // HEAD: the same head, no body.
  auto h = Get(s, "/hello.txt", "", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Length"), std::to_string(kHello.size()));

  // A megabyte streams whole with its declared length.
  auto big = Get(s, "/big.bin");
  EXPECT_EQ(big.Header("Content-Length"), std::to_string(1 << 20));
  EXPECT_EQ(big.Header("Transfer-Encoding"), "<none>");
  EXPECT_EQ(big.body, Big());

  struct Redirect {
    const char* target;
    const char* location;
  };
  // Locations are relative to the requested URL: "site/" seen from /site gives /site/, and
  // "../hello.txt" seen from /hello.txt/ gives /hello.txt. The query has to survive the redirect.
  for (auto [target, location] :
       {Redirect{"/site", "site/"}, Redirect{"/site?x=1", "site/?x=1"},
        Redirect{"/hello.txt/", "../hello.txt"}, Redirect{"/site/index.html", "./"}}) {
    auto r = Get(s, target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.Header("Location"), location) << target;
  }
  EXPECT_EQ(Get(s, "/site/").body, "<p>index</p>");

  auto missing = Get(s, "/nope.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  if (::geteuid() != 0) {  // root reads any file
    auto denied = Get(s, "/secret.txt");
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body, "403 Forbidden\n");
  }
}

TEST_F(FileServerTest, DirectoryListingEscapesNames) {
  TestServer s(FileServer(tree_));
  auto a = Get(s, "/list/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.Header("Last-Modified"), kModText);
  // Entries come sorted, and each name is escaped twice over in different ways: percent-encoding
  // in the href, HTML entities in the text. "a:b" gets "./" in front because a relative link would
  // otherwise read "a" as a URL scheme.
  EXPECT_EQ(a.body,
            "<pre>\n"
            "<a href=\"./a:b\">a:b</a>\n"
            "<a href=\"sp%20ace.txt\">sp ace.txt</a>\n"
            "<a href=\"x%22%3C&%27.txt\">x&#34;&lt;&amp;&#39;.txt</a>\n"
            "<a href=\"zdir/\">zdir/</a>\n"
            "</pre>\n");
  EXPECT_EQ(Get(s, "/list/", std::string("If-Modified-Since: ") + kModText + "\r\n").status, 304);
}

TEST_F(FileServerTest, RangesAndConditions) {
  TestServer s(FileServer(tree_));
  const std::string size = std::to_string(kHello.size());
  struct Case {
    const char* headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // With 19 bytes, "-5" starts at 19 - 5 = 14, "15-999" is clipped to end at 18, and "-999" is
  // clipped to start at 0. "19-" starts one past the end: well formed but unsatisfiable, so its
  // 416 reports the size, while malformed ranges get no Content-Range. The twenty-digit start does
  // not fit 64 bits and counts as malformed. An If-None-Match that fails to match wins over a
  // matching If-Modified-Since, and an If-Range date must equal the modification time exactly, or
  // the whole file is sent.
  const Case cases[] = {
      {"Range: bytes=0-4\r\n", 206, "hello", "bytes 0-4/" + size},
      {"Range: bytes=7-\r\n", 206, kHello.substr(7), "bytes 7-18/" + size},
      {"Range: bytes=-5\r\n", 206, "rver\n", "bytes 14-18/" + size},
      {"Range: bytes=15-999\r\n", 206, "ver\n", "bytes 15-18/" + size},
      {"Range: bytes=-999\r\n", 206, kHello, "bytes 0-18/" + size},
      {"Range: bytes=19-\r\n", 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {"Range: bytes=-0\r\n", 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {"Range: bytes=5-2\r\n", 416, "invalid range\n", "<none>"},
      {"Range: items=0-1\r\n", 416, "invalid range\n", "<none>"},
      {"Range: bytes=x-1\r\n", 416, "invalid range\n", "<none>"},
      {"Range: bytes=99999999999999999999-\r\n", 416, "invalid range\n", "<none>"},
      // Several ranges: the whole file.
      {"Range: bytes=0-1,3-4\r\n", 200, kHello, "<none>"},
      {"If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n", 304, "", "<none>"},
      {"If-Modified-Since: Mon, 02 Jan 2006 15:04:04 GMT\r\n", 200, kHello, "<none>"},
      {"If-Modified-Since: garbage\r\n", 200, kHello, "<none>"},
      {"If-Unmodified-Since: Mon, 02 Jan 2006 15:04:04 GMT\r\n", 412, "", "<none>"},
      {"If-Unmodified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n", 200, kHello, "<none>"},
      {"If-None-Match: *\r\n", 304, "", "<none>"},
      {"If-None-Match: \"abc\"\r\nIf-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n", 200,
       kHello, "<none>"},
      {"If-Match: \"abc\"\r\n", 412, "", "<none>"},
      {"If-Match: *\r\n", 200, kHello, "<none>"},
      {"Range: bytes=0-4\r\nIf-Range: Mon, 02 Jan 2006 15:04:05 GMT\r\n", 206, "hello",
       "bytes 0-4/" + size},
      {"Range: bytes=0-4\r\nIf-Range: Mon, 02 Jan 2006 15:04:06 GMT\r\n", 200, kHello, "<none>"},
      {"Range: bytes=0-4\r\nIf-Range: \"etag\"\r\n", 200, kHello, "<none>"},
  };
  for (const auto& c : cases) {
    auto a = Get(s, "/hello.txt", c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers;
    EXPECT_EQ(a.body, c.body) << c.headers;
    EXPECT_EQ(a.Header("Content-Range"), c.content_range) << c.headers;
    if (c.status == 206) {
      EXPECT_EQ(a.Header("Content-Length"), std::to_string(c.body.size()));
    }
  }
  auto big = Get(s, "/big.bin", "Range: bytes=100000-299999\r\n");
  EXPECT_EQ(big.status, 206);
  // Both ends of a range are inclusive: 299999 - 100000 + 1 = 200000 bytes.
  EXPECT_EQ(big.body, Big().substr(100000, 200000));
}

TEST_F(FileServerTest, NulInPathNamesNoFile) {
  // The system calls end a path at a NUL: without a check, what follows it would be ignored.
  TestServer s(FileServer(tree_));
  struct Case {
    const char* target;
    const char* why;
  };
  for (auto [target, why] : {
           Case{"/..%00/", "would list the parent of the root"},
           Case{"/.%00/%5C%5Cevil.example", "would redirect to \\\\evil.example/"},
           Case{"/hello.txt%00.html", "would serve a text file as HTML"},
           Case{"/hello.txt%00", "would serve the file under another name"},
       }) {
    auto a = Get(s, target);
    EXPECT_EQ(a.status, 404) << target << ": " << why;
    // A redirect built from the decoded path would also be wrong here, so the absence of Location
    // is checked apart from the status.
    EXPECT_EQ(a.Header("Location"), "<none>") << target;
  }
}

TEST_F(FileServerTest, RedirectsNameTheFileEscaped) {
  // The tree was made in SetUp, before these files existed, so they are found only if it looks at
  // the disk when a request arrives.
  WriteFile(root_ / "q?dir/f", "x");
  WriteFile(root_ / "c:d/f", "x");
  WriteFile(root_ / "\\\\evil.example/f", "x");
  WriteFile(root_ / "h#x.txt", "x");
  TestServer s(FileServer(tree_));
  struct Redirect {
    const char* target;
    const char* location;
  };
  // Left bare, "?" would start a query, "#" a fragment and "c:" a scheme, and browsers read
  // leading backslashes as slashes, which turns the name into a host.
  for (auto [target, location] : {
           Redirect{"/q%3Fdir", "q%3Fdir/"},
           Redirect{"/q%3Fdir?a=1", "q%3Fdir/?a=1"},
           Redirect{"/c:d", "./c:d/"},
           Redirect{"/%5C%5Cevil.example", "%5C%5Cevil.example/"},
           Redirect{"/h%23x.txt/", "../h%23x.txt"},
       }) {
    auto r = Get(s, target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.Header("Location"), location) << target;
  }
}

TEST_F(FileServerTest, ServeFileRefusesDotDotAndListsWithoutRedirect) {
  // The captured `this` lives in the closure, not in the coroutine frame, so the server must keep
  // the closure while a request runs. `name` does live in the frame and so outlasts the awaited
  // ServeFile.
  TestServer s([this](Request& r, ResponseWriter& w) -> net::Task<void> {
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    if (name.empty()) name = ".";
    co_await ServeFile(r, w, *tree_, name);
  });
  EXPECT_EQ(Get(s, "/dl/hello.txt").body, kHello);
  // The handler passes just "hello.txt" here, so the 400 comes from the ".." in the request path
  // and not from the name.
  auto bad = Get(s, "/dl/../hello.txt");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid URL path\n");
  EXPECT_EQ(Get(s, "/dl/..").status, 400);
  // "..." and "a..b" are names, not parent references.
  EXPECT_EQ(Get(s, "/dl/a..b").status, 404);
  auto listing = Get(s, "/dl/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"hello.txt\">hello.txt</a>"), std::string::npos);
  // The name passed is "index.html", which the root does not hold: the redirect follows from the
  // request path, before any lookup could give 404.
  EXPECT_EQ(Get(s, "/dl/site/index.html").status, 301);
}

TEST(ByteRangesTest, SeveralRangesAndTheirClipping) {
  // Of 10 bytes, "8-" leaves 2 and "-3" starts at 7. The empty item is skipped and "100-" is
  // dropped as out of reach, without an error because other ranges overlap. Order is kept and
  // overlapping ranges are not merged.
  auto r = ParseByteRanges("bytes= 0-1 , 3-4,,8-,100-,-3", 10);
  ASSERT_TRUE(r.has_value());
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (auto b : *r) got.emplace_back(b.start, b.length);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {3, 2}, {8, 2}, {7, 3}}));
  EXPECT_TRUE(ParseByteRanges("", 10)->empty());
  // An empty file has no byte to overlap, so even well-formed ranges fail.
  EXPECT_TRUE(ParseByteRanges("bytes=0-0", 0).error().Is(kNoOverlap));
  EXPECT_TRUE(ParseByteRanges("bytes=-1", 0).error().Is(kNoOverlap));
  // Signs are refused explicitly, since a lenient number parser would take "+1", and the unit is
  // case-sensitive.
  for (const char* bad : {"bytes=1", "bytes=--1", "bytes=-+1", "bytes=+1-2", "bytes=1-+2",
                          "bytes=3-2", "bytes=a-", "Bytes=0-1"}) {
    EXPECT_TRUE(ParseByteRanges(bad, 10).error().Is(kInvalidRange)) << bad;
  }
}

TEST(EmbeddedFileServerTest, ServesTheTreeUnderAPrefix) {
  static const base::EmbeddedFile kFiles[] = {
      {"fonts/a.woff2", "wOF2"},
      {"fonts/b.woff2", "wOF2b"},
      {"shot.jpg", "\xFF\xD8\xFF"},
  };
  TestServer s(StripPrefix("/assets/", FileServer(EmbeddedTree(kFiles))));
  auto get = [&](std::string_view target) {
    RawClient c(s.port());
    c.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return Parse(c.ReadResponse());
  };
  auto font = get("/assets/fonts/a.woff2");
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.body, "wOF2");
  EXPECT_EQ(font.Header("Content-Type"), "font/woff2");
  EXPECT_EQ(font.Header("Last-Modified"), "<none>");
  EXPECT_EQ(get("/assets/shot.jpg").Header("Content-Type"), "image/jpeg");
  auto part = get("/assets/fonts/b.woff2");
  EXPECT_EQ(part.body, "wOF2b");
  // No entry is called "fonts"; the directory is implied by the names beneath it.
  EXPECT_EQ(get("/assets/fonts").Header("Location"), "fonts/");
  EXPECT_EQ(get("/assets/fonts/").body,
            "<pre>\n<a href=\"a.woff2\">a.woff2</a>\n<a href=\"b.woff2\">b.woff2</a>\n</pre>\n");
  EXPECT_EQ(get("/assets/").body,
            "<pre>\n<a href=\"fonts/\">fonts/</a>\n<a href=\"shot.jpg\">shot.jpg</a>\n</pre>\n");
  // A prefix of a name counts as a directory only at a slash, so "font" does not match
  // "fonts/a.woff2".
  EXPECT_EQ(get("/assets/font").status, 404);
  EXPECT_EQ(get("/assets/fonts/a.woff2/x").status, 404);
  EXPECT_EQ(get("/other/shot.jpg").status, 404);

  RawClient c(s.port());
  c.Send("GET /assets/fonts/a.woff2 HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n");
  auto range = Parse(c.ReadResponse());
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "OF");
  EXPECT_EQ(range.Header("Content-Range"), "bytes 1-2/4");
}

TEST(FormServerTest, ReadFormOverHTTP) {
  TestServer s([](Request& r, ResponseWriter& w) -> net::Task<void> {
    auto form = co_await ReadForm(r, 64 * 1024);
    if (!form) co_return co_await Error(w, form.error().message(), 400);
    (void)co_await w.Write(form->Value("email") + "|" + form->Value("csrf_token") + "|" +
                           form->Value("json"));
  });
  auto post = [&](const std::string& body) {
    RawClient c(s.port());
    c.Send(
        "POST /login?json=1&csrf_token=q HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    return Parse(c.ReadResponse());
  };
  // csrf_token is in both places and the body's value wins; json is in the query alone and is
  // found there.
  EXPECT_EQ(post("email=a%2Bb%40c.d&csrf_token=form").body, "a+b@c.d|form|1");
  std::string many;
  // Counts 0 to 1000 inclusive, which makes 1001 fields, one over the limit, in under 7 KB, so the
  // body size limit is not what refuses it.
  for (int i = 0; i <= 1000; ++i) many += "f" + std::to_string(i) + "=1&";
  auto over = post(many);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "http: too many form fields\n");
  auto large = post(std::string(70 * 1024, 'a'));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, "http: request body too large\n");
}

}  // namespace
}  // namespace zolmer::http
