#include "account/pgconn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "support/pg_test_db.h"

namespace zolmer::account {
namespace {

using namespace std::string_literals;

base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

TEST(PgConnTest, ParameterWithNulIsRefusedNotCut) {
  auto url = testing::PgTestDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  auto conn = PgConn::Open(Ctx(), PgConnConfig{.dsn = *url});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Bound as a C string the value would read back as "a", and match rows of "a".
  auto cut = (*conn)->Exec(Ctx(), "SELECT $1::text", {"a\0b"s});
  ASSERT_FALSE(cut.has_value()) << "got " << cut->Str(0, 0);
  EXPECT_EQ(PgSqlState(cut.error()), "22021");
  // Nothing was sent: the connection goes on.
  auto next = (*conn)->Exec(Ctx(), "SELECT $1::text", {"a"s});
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->Str(0, 0), "a");
  EXPECT_FALSE((*conn)->Broken());
}

// A connection string that does not parse is reported without the text libpq quotes from it,
// which may be the password: the error reaches start-up logs and the terminal.
TEST(PgConnTest, UnparsableDSNErrorHoldsNoSecret) {
  struct Case {
    std::string dsn, secret, want;
  };
  const Case cases[] = {
      {"postgresql://u:s3%zzcret@127.0.0.1:1/db", "s3%zzcret",
       "invalid percent-encoded token: \"...\""},
      {"host=127.0.0.1 port=1 password=first second", "second",
       "missing \"=\" after \"...\" in connection info string"},
      {"host=127.0.0.1 port=1 password=first half=second", "half",
       "invalid connection option \"...\""},
      {"host=127.0.0.1 port=1 password=a\"first second\"b", "second",
       "missing \"=\" after \"...\" in connection info string"},
      {"host=127.0.0.1 port=1 password='s3cret", "s3cret",
       "unterminated quoted string in connection info string"},
  };
  for (const auto& c : cases) {
    auto checked = PgCheckDSN(c.dsn);
    ASSERT_FALSE(checked.has_value()) << c.dsn;
    EXPECT_EQ(checked.error().message(), c.want);
    auto opened = PgConn::Open(Ctx(), PgConnConfig{.dsn = c.dsn});
    ASSERT_FALSE(opened.has_value()) << c.dsn;
    EXPECT_EQ(opened.error().message().find(c.secret), std::string::npos)
        << opened.error().message();
  }
}

// A server on loopback that accepts one connection without authentication and answers its first
// query with the given error fields.
class FakeServer {
 public:
  explicit FakeServer(std::string error_fields) : fields_(std::move(error_fields)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener_, 1);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Dsn() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=u dbname=d sslmode=disable gssencmode=disable";
  }

 private:
  static bool ReadFull(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }
  static std::string Message(char type, const std::string& body) {
    std::uint32_t len = htonl(static_cast<std::uint32_t>(body.size() + 4));
    return std::string(1, type) + std::string(reinterpret_cast<const char*>(&len), 4) + body;
  }
  // Reads a message after the start-up packet: its type byte, then its body.
  static bool ReadMessage(int fd, char* type) {
    std::uint32_t len = 0;
    if (!ReadFull(fd, type, 1) || !ReadFull(fd, &len, 4)) return false;
    std::string body(ntohl(len) - 4, '\0');
    return ReadFull(fd, body.data(), body.size());
  }
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::uint32_t len = 0;
    if (ReadFull(fd, &len, 4)) {
      std::string startup(ntohl(len) - 4, '\0');
      ReadFull(fd, startup.data(), startup.size());
      const std::string ready = Message('Z', "I");
      const std::string hello = Message('R', std::string(4, '\0')) + ready;
      WriteAll(fd, hello);
      char type = 0;
      if (ReadMessage(fd, &type) && type == 'Q') {
        const std::string answer = Message('E', fields_ + '\0') + ready;
        WriteAll(fd, answer);
      }
      // Until the client hangs up.
      while (ReadMessage(fd, &type)) {
      }
    }
    ::close(fd);
  }

  std::string fields_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(PgConnTest, ErrorWithMalformedSqlStateIsTextOnly) {
  struct Case {
    std::string state;
    std::string want_state;
  };
  const Case cases[] = {
      {"42P01", "42P01"},
      // Too long to be a code: read as a number it would overflow.
      {"ZZZZZZZZZZZZZZZZ", ""},
      {"ZZZZZZ", ""},
      {"4", ""},
      {"42p01", ""},
  };
  for (const auto& c : cases) {
    FakeServer server("SERROR\0VERROR\0C"s + c.state + "\0Mthe server says no\0"s);
    auto conn = PgConn::Open(Ctx(), PgConnConfig{.dsn = server.Dsn()});
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto r = (*conn)->ExecScript(Ctx(), "SELECT 1");
    ASSERT_FALSE(r.has_value()) << c.state;
    EXPECT_EQ(PgSqlState(r.error()), c.want_state) << c.state;
    EXPECT_NE(r.error().message().find("the server says no"), std::string::npos)
        << c.state << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace zolmer::account
