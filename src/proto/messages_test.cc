#include "proto/messages.h"

#include <gtest/gtest.h>

namespace zolmer::proto {
namespace {

using Caps = std::vector<std::string>;

TEST(MessagesTest, NewRegisterRequiresWhatTheRoutesNeed) {
  struct Case {
    std::vector<Route> routes;
    Caps required;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"web", "127.0.0.1:3000"}}, {}},
      {{{"ssh", "127.0.0.1:22", true}}, {"tcp"}},
      {{{"web", "127.0.0.1:3000"}, {"game", "127.0.0.1:19132", true, true}},
       {"multi-route", "tcp", "udp"}},
      {{{"a", "1", false, true}, {"b", "2", false, true}}, {"multi-route", "udp"}},
  };
  for (const auto& c : cases) {
    const Register reg = NewRegister("t", c.routes, {});
    EXPECT_EQ(reg.required_capabilities, c.required);
    EXPECT_EQ(reg.protocol_version, 1);
    EXPECT_EQ(reg.capabilities, SupportedCapabilities());
    EXPECT_EQ(reg.routes, c.routes);
  }
}

TEST(MessagesTest, SupportedCapabilitiesIsAFreshCopy) {
  Caps caps = SupportedCapabilities();
  EXPECT_EQ(caps, (Caps{"multi-route", "tcp", "udp", "heartbeat", "relay-hints", "retry-after"}));
  caps.clear();
  EXPECT_EQ(SupportedCapabilities().size(), 6u);
}

TEST(MessagesTest, ValidateRegister) {
  struct Case {
    std::int64_t version;
    Caps required;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {0, {}, nullptr},
      {1, {"multi-route", "tcp", "udp", "heartbeat"}, nullptr},
      {2, {}, "unsupported agent protocol 2 (server supports 1-1)"},
      {-1, {}, "unsupported agent protocol -1 (server supports 1-1)"},
      {1, {"tcp", "quic\n", "zzz"}, "unsupported mandatory capability \"quic\\n\""},
  };
  for (const auto& c : cases) {
    Register reg;
    reg.protocol_version = c.version;
    reg.required_capabilities = c.required;
    auto r = ValidateRegister(reg);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MessagesTest, ValidateAck) {
  struct Case {
    std::int64_t minimum;
    Caps required;
    const char* error;
  };
  const Case cases[] = {
      {0, {}, nullptr},
      {1, {}, nullptr},
      {-5, {}, nullptr},
      {2, {}, "relay requires protocol 2; agent supports 1"},
      {1, {"teleport"}, "unsupported mandatory capability \"teleport\""},
  };
  for (const auto& c : cases) {
    RegisterAck ack;
    ack.minimum_protocol = c.minimum;
    ack.required_capabilities = c.required;
    auto r = ValidateAck(ack);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MessagesTest, EncodeKeepsWireOrderAndOmitsEmptyFields) {
  EXPECT_EQ(Encode(NewRegister("", {{"web", "127.0.0.1:3000"}}, {})),
            R"({"routes":[{"name":"web","target":"127.0.0.1:3000"}],"agent":{},)"
            R"("protocolVersion":1,"capabilities":["multi-route","tcp","udp","heartbeat",)"
            R"("relay-hints","retry-after"]})"
            "\n");
  Register full = NewRegister("tok", {{"a", "127.0.0.1:1", true, true, true}, {"b", "h:2"}},
                              {"0.1.0", "linux", "box"});
  EXPECT_EQ(Encode(full),
            R"({"token":"tok","routes":[{"name":"a","target":"127.0.0.1:1","tcp":true,)"
            R"("udp":true,"dev":true},{"name":"b","target":"h:2"}],"agent":{"version":"0.1.0",)"
            R"("os":"linux","host":"box"},"protocolVersion":1,"capabilities":["multi-route",)"
            R"("tcp","udp","heartbeat","relay-hints","retry-after"],"requiredCapabilities":)"
            R"(["multi-route","tcp","udp"]})"
            "\n");

  RegisterAck refused;
  refused.error = "relay is draining";
  refused.retryable = true;
  refused.retry_after_ms = 1500;
  refused.relay_hints = {"wss://b.example.com"};
  EXPECT_EQ(Encode(refused),
            R"({"base":"","names":null,"error":"relay is draining","retryable":true,)"
            R"("relayHints":["wss://b.example.com"],"retryAfterMs":1500})"
            "\n");

  RegisterAck ok = NewRegisterAck();
  ok.base = "example.com";
  ok.names = {{{"web", "web"}, {"api", "api"}}};
  ok.ports = {{"ssh", 20001}};
  EXPECT_EQ(Encode(ok),
            R"({"base":"example.com","names":{"api":"api","web":"web"},"ports":{"ssh":20001},)"
            R"("protocolVersion":1,"minimumProtocol":1,"capabilities":["multi-route","tcp",)"
            R"("udp","heartbeat","relay-hints","retry-after"]})"
            "\n");

  EXPECT_EQ(Encode(Heartbeat{}), "{\"health\":{}}\n");
  EXPECT_EQ(Encode(Heartbeat{{{"web", true}, {"db", false}}}),
            "{\"health\":{\"db\":false,\"web\":true}}\n");
}

TEST(MessagesTest, DecodeRoundTripsAndIgnoresUnknownKeys) {
  const Register reg =
      NewRegister("tok", {{"a", "127.0.0.1:1", true, false, true}}, {"0.1.0", "linux", "box"});
  EXPECT_EQ(DecodeRegister(Encode(reg)).value(), reg);

  RegisterAck ack = NewRegisterAck();
  ack.base = "b";
  ack.names = {{{"web", "web-x"}}};
  ack.ports = {{"ssh", 1}};
  ack.error = "e";
  ack.retryable = true;
  ack.relay_hints = {"h"};
  ack.retry_after_ms = 9;
  ack.required_capabilities = {"tcp"};
  EXPECT_EQ(DecodeRegisterAck(Encode(ack)).value(), ack);

  auto extra = DecodeRegisterAck(R"({"base":"x","future":{"deep":[1,2]},"names":null})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->base, "x");
  EXPECT_FALSE(extra->names.has_value());

  const Heartbeat hb{{{"web", true}}};
  EXPECT_EQ(DecodeHeartbeat(Encode(hb)).value(), hb);
}

TEST(MessagesTest, DecodeRefusesWrongShapes) {
  const char* bad[] = {
      R"([1,2])",
      R"("register")",
      R"({"routes":{"name":"x"}})",
      R"({"routes":[{"name":5}]})",
      R"({"protocolVersion":"1"})",
      R"({"protocolVersion":1.5})",
      R"({"agent":[]})",
      R"({"token":"unterminated)",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeRegister(text).has_value()) << text;
  EXPECT_FALSE(DecodeHeartbeat(R"({"health":{"web":"yes"}})").has_value());
  EXPECT_FALSE(DecodeRegisterAck(R"({"ports":{"ssh":"22"}})").has_value());
}

TEST(MessagesTest, RegisterDecodeErrorsLeaveTheTokenOut) {
  // The relay logs why a registration did not decode; the token must not be part of that text.
  const std::string bad[] = {
      std::string(R"({"token":"tok-s3cret-0123)") + '\x01' + R"("})",
      std::string(R"({"token":"tok-s3cret-0123)") + '\xff' + R"("})",
      std::string(R"({"token":"tok-s3cret-0123\q"})"),
      std::string(R"({"token":"tok-s3cret-0123)"),
      std::string(R"({"routes":[],"token":"tok-s3cret-0123)") + '\n' + R"("})",
  };
  for (const auto& text : bad) {
    auto r = DecodeRegister(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace zolmer::proto
