// The SMTP sender against an independent server: aiosmtpd, with STARTTLS required and PLAIN
// authentication, run as a child process on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "net/testing.h"
#include "platform/notifications/mail_address.h"
#include "platform/notifications/message.h"
#include "platform/notifications/smtp.h"

extern char** environ;

namespace zolmer::platform::notifications {
namespace {

// The arguments are the certificate, the key, the user and the password, in the order in which
// AiosmtpdServer passes them. Standard output leads back to the test: first the port the kernel
// chose for port 0, then one JSON line for each accepted message. Both prints flush, because
// Python buffers output to a pipe and the test would wait for a line still held in the child.
// Base64 lets the raw bytes travel inside JSON unchanged. With handled=False the 535 reply to a
// failed login is left to aiosmtpd.
constexpr const char* kServer = R"PY(
import asyncio, base64, json, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

cert, key, user, password = sys.argv[1:5]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        print(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                          "content": base64.b64encode(envelope.original_content).decode()}),
              flush=True)
        return "250 2.0.0 accepted"

def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
          and auth_data.login == user.encode() and auth_data.password == password.encode())
    return AuthResult(success=ok, handled=False)

async def main():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Handler(), hostname="interop.test", tls_context=ctx, require_starttls=True,
                     auth_required=True, authenticator=authenticate),
        "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    # Runs until the test closes standard input.
    await loop.run_in_executor(None, sys.stdin.read)

asyncio.run(main())
)PY";

// The interpreter that the installed aiosmtpd command runs with (it may differ from the first
// python3 on the PATH).
std::optional<std::string> AiosmtpdPython() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string dirs = path;
  std::size_t start = 0;
  // For "/a:/b", five characters long, start goes 0, 3, 6 and the loop ends at 6. The <= also
  // admits an empty entry after a trailing colon.
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / "aiosmtpd";
    start = end + 1;
    std::ifstream in(candidate);
    std::string first;
    if (in && std::getline(in, first) && first.starts_with("#!")) {
      // "#! /usr/bin/python3 -s" becomes "/usr/bin/python3". Without a space after the path, find
      // gives npos and the whole rest is returned.
      std::string interpreter = first.substr(2);
      while (!interpreter.empty() && interpreter.front() == ' ') interpreter.erase(0, 1);
      return interpreter.substr(0, interpreter.find(' '));
    }
  }
  return std::nullopt;
}

// Owns the child process and the parent's ends of two pipes. The constructor waits for the port
// line or for the end of the child's output, so afterwards port() is either usable or empty.
class AiosmtpdServer {
 public:
  AiosmtpdServer(const std::string& python, const std::filesystem::path& dir,
                 const net::TestCerts& pki) {
    const auto script = dir / "server.py";
    const auto cert = dir / "cert.pem";
    const auto key = dir / "key.pem";
    // Each stream is a temporary that closes at the end of its statement, so the files are fully
    // written before the child starts and reads them.
    std::ofstream(script) << kServer;
    std::ofstream(cert) << pki.cert_pem;
    std::ofstream(key) << pki.key_pem;

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the parent's ends. With the write end of its own standard input
    // still open, its read would not see the end of input when the destructor closes stdin_.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string args[] = {python,       script.string(), cert.string(),
                                key.string(), "mailer",        "s3cret pass"};
    // The pointers refer into args, which therefore has to outlive the spawn. The array starts
    // with the program's own name and ends with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With out[1] left open in the parent, ReadLine would block instead of reaching end of file
    // after the child exits.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    if (rc != 0) throw std::runtime_error("spawn " + python);
    // The script prints the port once it is listening, so clients can connect from here on.
    port_ = ReadLine();
  }

  ~AiosmtpdServer() {
    // Closing its standard input ends the server; the signal is for a server that hangs.
    close(stdin_);
    int status = 0;
    // At most 500 polls 10 ms apart, about five seconds. If this loop has reaped the child, the
    // waitpid below returns -1 and not 0, so no signal goes to a process id that may since belong
    // to another process.
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    fclose(stdout_);
  }

  const std::string& port() const { return port_; }

  // One line the server printed; empty at its end.
  std::string ReadLine() {
    std::string line;
    int c;
    while ((c = fgetc(stdout_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  std::string port_;
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto python = AiosmtpdPython();
    // A missing aiosmtpd fails the test rather than skipping it.
    ASSERT_TRUE(python.has_value()) << "aiosmtpd is not installed (package python3-aiosmtpd)";
    std::string tmpl = (std::filesystem::temp_directory_path() / "zolmer-smtp-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl names the real directory only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    server_.emplace(*python, dir_, pki_);
    ASSERT_FALSE(server_->port().empty()) << "aiosmtpd did not start";
  }
  void TearDown() override {
    // googletest calls TearDown even after a failed assertion in SetUp; server_ may then be empty
    // and reset does nothing. A running server is stopped before its directory is removed.
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  SMTP Client() const {
    SMTP smtp;
    smtp.address = "127.0.0.1:" + server_->port();
    smtp.username = "mailer";
    smtp.password = "s3cret pass";
    smtp.from = "Zolmer Team <no-reply@zolmer.test>";
    smtp.root_cas_pem = pki_.ca_pem;
    return smtp;
  }

  const net::TestCerts pki_ = net::MakeTestCerts({"localhost"}, {"127.0.0.1"});
  std::filesystem::path dir_;
  std::optional<AiosmtpdServer> server_;
};

TEST_F(InteropTest, DeliversTheMessage) {
  Message m{.to = "Some User <user@example.com>",
            .template_id = "identity.reset_password",
            .data = {{"url", "https://app.zolmer.test/reset-password?token=t"}}};
  auto sent = Client().Send(base::Context(), m);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();

  // The handler prints before it returns its 250, so after a successful Send the record has
  // already been written.
  auto record = base::JsonParse(server_->ReadLine());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["from"], "no-reply@zolmer.test");
  EXPECT_EQ((*record)["to"], base::Json::array({"user@example.com"}));
  auto content = base::Base64Decode((*record)["content"].get<std::string>());
  ASSERT_TRUE(content.has_value());
  const Rendered r = RenderMessage(m.template_id, m.data);
  // What arrives is the message with CR LF line ends, without the terminating dot line.
  std::string want = DotStuff(BuildMessage({"Zolmer Team", "no-reply@zolmer.test"},
                                           {"Some User", "user@example.com"}, r.subject, r.body));
  // Drops the three bytes of ".\r\n". A body with a line that starts with a dot would also need
  // its stuffing undone here, because the receiver removes it.
  want.resize(want.size() - 3);
  EXPECT_EQ(*content, want);
}

TEST_F(InteropTest, WrongPasswordIsAnAuthenticationError) {
  SMTP smtp = Client();
  smtp.password = "wrong";
  // The conversation should end at authentication, so the message needs no template. The text
  // after 535 is the server's own and is not compared.
  auto sent = smtp.Send(base::Context(), Message{.to = "user@example.com"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().message().starts_with("notifications: SMTP authentication: 535"))
      << sent.error().message();
}

}  // namespace
}  // namespace zolmer::platform::notifications
