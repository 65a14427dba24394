#include "mailedge/edge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "http/testing.h"
#include "net/testing.h"

namespace zolmer::mailedge {
namespace {

const std::string kToken(32, 'k');

// Sets environment variables for one test and restores them after.
class Env {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

base::Result<std::unique_ptr<Edge>> Start(const std::vector<std::string>& args) {
  auto config = ParseConfig(args);
  if (!config) return base::Fail(config.error());
  return Edge::New(std::move(*config));
}

TEST(EdgeTest, StartUpRefusals) {
  Env env;
  env.Set("ZOLMER_MAIL_INGEST_TOKEN", kToken);
  env.Set("ZOLMER_MAIL_DOMAIN", " Mail.Example.TEST. ");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"extra"}, "mail-edge: unexpected arguments: extra"},
      {{"-smtp-addr", ""}, "mail-edge: SMTP and health listen addresses are required"},
      {{"-domain", "localhost"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "192.0.2.1"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "-a.example.test"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "a-.example.test"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "a..example.test"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-domain", "a_b.example.test"}, "mail-edge: ZOLMER_MAIL_DOMAIN must be a valid hostname"},
      {{"-max-message-bytes", "0"}, "mail-edge: max message bytes must be between 1 and 52428800"},
      {{"-max-message-bytes", "52428801"},
       "mail-edge: max message bytes must be between 1 and 52428800"},
      {{"-max-connections", "10001"}, "mail-edge: max connections must be between 1 and 10000"},
      {{"-connections-per-minute", "0"},
       "mail-edge: per-IP connection budget must be between 1 and 100000"},
      {{"-io-timeout", "9s"}, "mail-edge: I/O timeout must be between 10s and 30m"},
      {{"-io-timeout", "30m1s"}, "mail-edge: I/O timeout must be between 10s and 30m"},
      {{"-bridge-timeout", "999ms"}, "mail-edge: bridge timeout must be between 1s and 1m"},
      {{"-bridge-timeout", "61s"}, "mail-edge: bridge timeout must be between 1s and 1m"},
      {{"-tls-cert", "cert.pem"}, "mail-edge: TLS certificate and key must be configured together"},
      {{"-bridge-url", "http://control:9000/?q"},
       "mail-edge: ZOLMER_MAIL_BRIDGE_URL must be an absolute HTTP(S) URL without credentials, "
       "query, or fragment"},
  };
  for (const auto& [args, message] : cases) {
    auto edge = Start(args);
    ASSERT_FALSE(edge) << message;
    EXPECT_EQ(edge.error().message(), message);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-io-timeout", "10s", "-bridge-timeout", "1s"},
        {"-io-timeout", "30m", "-bridge-timeout", "60s"}}) {
    auto edge = Start(args);
    ASSERT_TRUE(edge) << edge.error().message();
    EXPECT_EQ((*edge)->config().domain, "mail.example.test");
  }
  auto cert = Start({"-tls-cert", "/nonexistent/cert.pem", "-tls-key", "/nonexistent/key.pem"});
  ASSERT_FALSE(cert);
  EXPECT_TRUE(cert.error().message().starts_with("mail-edge: load STARTTLS certificate: "));
}

TEST(EdgeTest, EnvironmentValuesThatDoNotParseAreRefused) {
  Env env;
  env.Set("ZOLMER_MAIL_INGEST_TOKEN", kToken);
  env.Set("ZOLMER_MAIL_DOMAIN", "mail.example.test");
  env.Set("ZOLMER_MAIL_MAX_CONNECTIONS", "many");
  auto edge = Start({});
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().message(), "mail-edge: max connections must be between 1 and 10000");
  // The flag overrides the environment.
  EXPECT_TRUE(Start({"--max-connections=5"}));
  env.Set("ZOLMER_MAIL_INGEST_TOKEN", std::string(31, 'k'));
  auto short_token = Start({"--max-connections=5"});
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().message(),
            "mail-edge: ZOLMER_MAIL_INGEST_TOKEN must contain at least 32 characters");
}

TEST(EdgeTest, HealthEndpoints) {
  // A control plane whose readiness answers as told.
  std::atomic<int> ready_status{503};
  http::TestServer control([&](http::Request&, http::ResponseWriter& w) -> net::Task<void> {
    w.WriteHeader(ready_status.load());
    co_return;
  });
  Env env;
  env.Set("ZOLMER_MAIL_INGEST_TOKEN", kToken);
  auto edge = Start({"-domain", "mail.example.test", "-bridge-url",
                     "http://" + control.address() + "/", "-bridge-timeout", "2s"})
                  .value();
  http::TestServer health(edge->HealthHandler());

  auto get = [&](std::string request) {
    http::RawClient c(health.port());
    c.Send(request);
    return c.ReadResponse();
  };
  std::string healthz = get("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(healthz.starts_with("HTTP/1.1 200 ")) << healthz;
  EXPECT_NE(healthz.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(http::BodyOf(healthz), "ok\n");
  std::string down = get("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(down.starts_with("HTTP/1.1 503 ")) << down;
  EXPECT_EQ(http::BodyOf(down), "bridge unavailable\n");
  ready_status = 200;
  std::string up = get("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(up.starts_with("HTTP/1.1 200 ")) << up;
  EXPECT_EQ(http::BodyOf(up), "ready\n");
  std::string post = get("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405 ")) << post;
  EXPECT_NE(post.find("Allow: GET, HEAD"), std::string::npos);
  EXPECT_TRUE(get("GET /other HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404 "));
}

}  // namespace
}  // namespace zolmer::mailedge
