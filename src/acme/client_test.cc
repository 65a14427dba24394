#include "acme/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "http/testing.h"

namespace zolmer::acme {
namespace {

// A canned reply of the fake CA.
struct Reply {
  int status = 200;
  std::string body;
  std::string location;
};

// A CA on plain http that answers the directory and nonce requests itself and every other path
// from a table, so that a test can hand the client whatever a misbehaving CA might send. "{ca}"
// in a body stands for the CA's own URL.
class FakeCa {
 public:
  explicit FakeCa(std::map<std::string, Reply> replies)
      : replies_(std::move(replies)),
        server_([this](http::Request& r, http::ResponseWriter& w) { return Serve(r, w); }) {}

  std::string Url() const { return "http://" + server_.address(); }

  ClientOptions Options() const { return {.directory_url = Url() + "/dir", .allow_http = true}; }

 private:
  net::Task<void> Serve(http::Request& r, http::ResponseWriter& w) {
    (void)co_await http::ReadAll(*r.body, 1 << 20);
    w.header().Set("Replay-Nonce", "nonce" + std::to_string(++nonces_));
    w.header().Set("Content-Type", "application/json");
    if (r.path == "/nonce") co_return;
    std::string body;
    if (r.path == "/dir") {
      body = R"({"newNonce":"{ca}/nonce","newAccount":"{ca}/account","newOrder":"{ca}/order"})";
    } else if (auto it = replies_.find(r.path); it != replies_.end()) {
      if (!it->second.location.empty()) w.header().Set("Location", Url() + it->second.location);
      w.WriteHeader(it->second.status);
      body = it->second.body;
    } else {
      w.WriteHeader(404);
      co_return;
    }
    for (auto at = body.find("{ca}"); at != std::string::npos; at = body.find("{ca}", at)) {
      body.replace(at, 4, Url());
    }
    co_await w.Write(body);
  }

  const std::map<std::string, Reply> replies_;
  std::atomic<int> nonces_{0};
  http::TestServer server_;
};

class NoResponder : public ChallengeResponder {
 public:
  void Present(const std::string&, std::shared_ptr<const CertifiedKey>) override {}
  void Remove(const std::string&) override {}
};

// JSON nested this deep fits the client's limit on a reply; anything that walks it recursively
// runs out of stack.
std::string Deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Deeply nested JSON in the CA's replies is an error like any other unusable reply, never a
// crash.
TEST(ClientTest, DeeplyNestedRepliesAreErrors) {
  const std::string deep = Deep(400000);
  const Reply account{.status = 201, .body = R"({"status":"valid"})", .location = "/acct/1"};
  const Reply order{.status = 201,
                    .body = R"({"status":"pending","authorizations":["{ca}/authz"]})",
                    .location = "/order/1"};
  struct Case {
    std::string what;
    std::map<std::string, Reply> replies;
    std::string error_start;
  };
  const Case cases[] = {
      {"problem document",
       {{"/account", {.status = 400, .body = R"({"type":)" + deep + "}"}}},
       "acme: new account: acme: POST "},
      {"authorization identifier",
       {{"/account", account},
        {"/order", order},
        {"/authz", {.body = R"({"status":"pending","identifier":{"value":)" + deep + "}}"}}},
       "acme: the CA sent an authorization for another name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCa ca(c.replies);
    Client client(ca.Options(), EcKey::Generate().value());
    NoResponder responder;
    auto got =
        client.ObtainCertificate(base::Context::Background(), "a.example.test", "csr", responder);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.error_start)) << got.error().message();
  }
}

}  // namespace
}  // namespace zolmer::acme
