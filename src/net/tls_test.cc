/*
 * Runs real TLS handshakes and checks what each side ends up with: the verification result, the
 * agreed protocol, the server name, the bytes carried and how the stream ends. Some tests connect
 * over loopback TCP to an independent Asio server or to a plain-text peer; the others join
 * TlsClient and TlsServer through a MemoryPipe, mostly by way of Connect. The certificates come
 * from one set that Certs() makes, so a client that trusts its CA accepts the server. Peers run as
 * detached coroutines that refer to locals of the test, so a test that shares such locals spins on
 * a flag until the peer has finished with them.
 */
#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "net/memory_pipe.h"
#include "net/tcp.h"
#include "net/testing.h"
#include "net/timeout.h"
#include "net/wait_queue.h"

using namespace std::chrono_literals;

namespace zolmer::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
// Operations return their error_code as the first element of a tuple instead of throwing, so
// failures are handled through structured bindings.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Made on the first call and kept until the process exits, so clients and servers in different
// tests agree on the CA. The returned reference may be held by callers without copying.
const TestCerts& Certs() {
  static const TestCerts certs = MakeTestCerts({"localhost"}, {"127.0.0.1"});
  return certs;
}

// With trust false the CA text is empty, which adds nothing to the system's roots; the test CA is
// then unknown and verification has to fail.
std::shared_ptr<TlsContext> Client(std::vector<std::string> alpn = {}, bool trust = true) {
  return TlsContext::NewClient(
             {.alpn = std::move(alpn), .ca_pem = trust ? Certs().ca_pem : std::string()})
      .value();
}

std::shared_ptr<TlsContext> Server(std::vector<std::string> alpn = {}) {
  return TlsContext::NewServer({.cert_chain_pem = Certs().cert_pem,
                                .key_pem = Certs().key_pem,
                                .alpn = std::move(alpn)})
      .value();
}

// What the Asio/OpenSSL test server saw of the client hello.
struct Hello {
  // Stays empty when the client sends no name, because RecordSni assigns it only for a non-null
  // one.
  std::string sni;
  // In the client's order. RecordAlpn appends without clearing, so a second handshake on the same
  // server would add to the first one's list.
  std::vector<std::string> offered;
};

// The offer is a run of names, each preceded by one length byte, so stepping by 1 + in[i] lands on
// the next length. For "zolmer-ctl" and "wobal-ctl" i goes 0, 11, 21, and 21 is inlen, which ends
// the loop.
int RecordAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* hello = static_cast<Hello*>(arg);
  for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
    hello->offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
  }
  // Choosing takes a second pass because it returns at the first match; done in the recording
  // loop, it would drop the protocols listed after the match.
  for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == "zolmer-ctl") {
      *out = in + i + 1;
      *outlen = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // NOACK lets the handshake go on with no protocol agreed, so a client that offers nothing
  // suitable still connects.
  return SSL_TLSEXT_ERR_NOACK;
}

// OpenSSL passes as arg the pointer set with SSL_CTX_set_tlsext_servername_arg. The name belongs
// to the connection, so it is copied into the string.
int RecordSni(SSL* s, int*, void* arg) {
  if (const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) {
    static_cast<Hello*>(arg)->sni = name;
  }
  return SSL_TLSEXT_ERR_OK;
}

// A TLS server built on Asio's own TLS stream: it records the hello, echoes what it reads until
// the client's close_notify, then answers "bye" on its half of the connection and shuts down.
struct AsioTlsServer {
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may dial before ServeOne reaches its accept. The context
  // keeps a raw pointer to hello, so the object has to stay at its address while connections use
  // it.
  explicit AsioTlsServer(asio::any_io_executor ex)
      : ctx(ssl::context::tls_server),
        acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx.use_certificate_chain(asio::buffer(Certs().cert_pem));
    ctx.use_private_key(asio::buffer(Certs().key_pem), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(ctx.native_handle(), RecordAlpn, &hello);
    SSL_CTX_set_tlsext_servername_callback(ctx.native_handle(), RecordSni);
    SSL_CTX_set_tlsext_servername_arg(ctx.native_handle(), &hello);
  }
  // Reads the port actually assigned, since the endpoint was bound with port 0.
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  // Handles a single connection and reports through the fields, because it is spawned detached and
  // nobody receives its result. Only the full echo path sets done; after a failed accept, a failed
  // handshake or a drop it stays false, so a test must not wait for it in those cases.
  Task<void> ServeOne(bool drop_after_hello = false) {
    auto [aec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (aec) co_return;
    ssl::stream<tcp::socket> s(std::move(socket), ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kNoThrow);
    if (hec) {
      error = hec.message();
      co_return;
    }
    if (drop_after_hello) {
      co_await asio::async_write(s, asio::buffer(std::string("x")), kNoThrow);
      // Closes the TCP socket beneath the TLS layer, without async_shutdown, so the client gets
      // the "x" record and then the end of the connection with no close_notify.
      s.lowest_layer().close();
      co_return;
    }
    char buf[16384];
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) {
        // Asio reports eof here only after a close_notify; a TCP connection that just ends gives
        // stream_truncated. The flag therefore tells a proper half close from a lost connection.
        saw_eof = ec == asio::error::eof;
        break;
      }
      echoed += n;
      co_await asio::async_write(s, asio::buffer(buf, n), kNoThrow);
    }
    // The client's close_notify ends only its own direction, so this side may still write.
    co_await asio::async_write(s, asio::buffer(std::string("bye")), kNoThrow);
    // Sends this side's close_notify, which lets the client's ReadAll finish. The client's own
    // alert has already arrived, so there is nothing more to wait for.
    co_await s.async_shutdown(kNoThrow);
    done = true;
  }

  ssl::context ctx;
  tcp::acceptor acceptor;
  Hello hello;
  std::string error;
  // Counts bytes read from the client; the closing "bye" is not included.
  std::size_t echoed = 0;
  bool saw_eof = false;
  bool done = false;
};

const std::vector<std::string> kAgentProtocols = {"zolmer-ctl", "wobal-ctl"};

TEST(TlsTest, ClientAgainstAsioServer) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    AsioTlsServer server(ex);
    asio::co_spawn(ex, server.ServeOne(), asio::detached);
    auto raw = co_await DialTCP(server.Address());
    CO_ASSERT_TRUE(raw.has_value());
    auto tls = co_await TlsClient(std::move(*raw), Client(kAgentProtocols), "localhost");
    CO_ASSERT_TRUE(tls.has_value());
    auto& s = **tls;
    // The hello can be checked as soon as TlsClient returns: the server runs both callbacks before
    // it sends its answer to the hello.
    EXPECT_EQ(server.hello.sni, "localhost");
    // (A braced list inside a coroutine trips g++ 12, hence the concatenation.)
    std::string offered;
    for (const auto& p : server.hello.offered) offered += p + ",";
    EXPECT_EQ(offered, "zolmer-ctl,wobal-ctl,");
    EXPECT_EQ(s.AlpnProtocol(), "zolmer-ctl");

    // Written in one go, echoed back; the half close reaches the server as its end of stream,
    // while its answer still comes back.
    const std::string data = Pattern(1 << 20, 9);
    std::string got;
    // The closure needs a name because the coroutine reaches its captures through it; a temporary
    // would be destroyed before the spawned coroutine ran.
    auto reader = [&]() -> Task<void> { got = co_await ReadAll(s); };
    // Reading has to go on during the write. The server echoes each piece before it reads the
    // next, so with nobody reading the echo 1 MiB could fill the buffers both ways and stall both
    // sides.
    asio::co_spawn(ex, reader(), asio::detached);
    EXPECT_TRUE((co_await s.Write(data)).has_value());
    EXPECT_TRUE((co_await s.CloseWrite()).has_value());
    while (!server.done || got.empty()) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(server.saw_eof);
    EXPECT_EQ(server.echoed, data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte.
    EXPECT_TRUE(got == data + "bye");
    // CloseWrite has ended the sending direction, so a further Write must report an error although
    // reading went on working after it.
    auto late = co_await s.Write(std::string("late"));
    EXPECT_FALSE(late.has_value());
  });
}

TEST(TlsTest, PeerDroppingTheConnectionEndsTheStream) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    AsioTlsServer server(ex);
    asio::co_spawn(ex, server.ServeOne(/*drop_after_hello=*/true), asio::detached);
    auto raw = co_await DialTCP(server.Address());
    auto tls = co_await TlsClient(std::move(*raw), Client(), "localhost");
    CO_ASSERT_TRUE(tls.has_value());
    // No close_notify, but the connection ended between records: a plain end of stream.
    EXPECT_EQ(co_await ReadAll(**tls), "x");
  });
}

// The server's records pass through a relay in the test that, once told to, forwards only the
// first bytes of a record and then hangs up: a connection cut inside a record is not a clean end.
TEST(TlsTest, TruncatedRecordIsAnUnexpectedEnd) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    // The relay sits between two pipes: the client talks to near and the server to far. up copies
    // near to far, down copies far to near, and only down can cut.
    auto [client_raw, near] = MemoryPipe();
    auto [far, server_raw] = MemoryPipe();
    bool cut = false, up_done = false, down_done = false;
    auto up = [&]() -> Task<void> {
      std::vector<char> buf(65536);
      while (auto n = co_await near->ReadSome(buf)) {
        if (!co_await far->Write(std::span<const char>(buf.data(), *n))) break;
      }
      up_done = true;
    };
    auto down = [&]() -> Task<void> {
      std::vector<char> buf(65536);
      while (auto n = co_await far->ReadSome(buf)) {
        // Looked at after the read returns, so the first chunk to arrive once cut is set is the
        // one shortened. A TLS record header takes 5 bytes, so the 10 bytes forwarded are a full
        // header and 5 bytes of a body that should exceed 1000.
        if (cut) {
          (void)co_await near->Write(std::span<const char>(buf.data(), 10));
          // Ends the client's input in the middle of that record, and also stops up, which reads
          // from this same end.
          near->Close();
          break;
        }
        if (!co_await near->Write(std::span<const char>(buf.data(), *n))) break;
      }
      down_done = true;
    };
    asio::co_spawn(ex, up(), asio::detached);
    asio::co_spawn(ex, down(), asio::detached);
    base::Result<std::unique_ptr<TlsStream>> server = base::Fail("not run");
    bool accepted = false;
    auto serve = [&]() -> Task<void> {
      server = co_await TlsServer(std::move(server_raw), Server());
      accepted = true;
    };
    asio::co_spawn(ex, serve(), asio::detached);
    auto client = co_await TlsClient(std::move(client_raw), Client(), "localhost");
    CO_ASSERT_TRUE(client.has_value());
    while (!accepted) co_await asio::post(ex, asio::use_awaitable);
    CO_ASSERT_TRUE(server.has_value());
    // A whole record first, to be sure the handshake's last bytes have gone through.
    EXPECT_TRUE((co_await (*server)->Write(std::string("whole"))).has_value());
    char buf[64];
    auto n = co_await (*client)->ReadSome(buf);
    EXPECT_EQ(std::string(buf, n.value_or(0)), "whole");
    // Set only once "whole" has been read, so the cut falls on the record of the next Write and
    // not on something left over from the handshake.
    cut = true;
    EXPECT_TRUE((co_await (*server)->Write(Pattern(1000, 13))).has_value());
    auto r = co_await (*client)->ReadSome(buf);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kUnexpectedEOF)) << r.error().message();
    (*server)->Close();
    // Closing both ends makes sure that neither relay loop stays blocked; the wait below is needed
    // because both coroutines use buffers, streams and flags that belong to this frame.
    far->Close();
    while (!up_done || !down_done) co_await asio::post(ex, asio::use_awaitable);
  });
}

// The handshake over a memory pipe, with our own server on the other end.
struct Handshake {
  // Both results start as failures, so a side that never ran cannot pass for a success.
  base::Result<std::unique_ptr<TlsStream>> client = base::Fail("not run");
  base::Result<std::unique_ptr<TlsStream>> server = base::Fail("not run");
};

// Returns both outcomes whether or not they are successes, so callers can check how each side
// fails. The parameters are taken by value to live in the coroutine frame, which the detached
// server coroutine refers to.
Task<Handshake> Connect(std::shared_ptr<TlsContext> client_ctx, std::string name,
                        std::shared_ptr<TlsContext> server_ctx) {
  auto [a, b] = MemoryPipe();
  Handshake h;
  bool server_done = false;
  // Owns its end of the pipe but refers to h and server_done in the enclosing frame, so Connect
  // may not return before server_done is set, even if the client failed first.
  auto serve = [&, b = std::move(b)]() mutable -> Task<void> {
    h.server = co_await TlsServer(std::move(b), server_ctx);
    server_done = true;
  };
  asio::co_spawn(co_await asio::this_coro::executor, serve(), asio::detached);
  h.client = co_await TlsClient(std::move(a), client_ctx, name);
  while (!server_done) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return h;
}

TEST(TlsTest, CertificateChecks) {
  struct Case {
    std::string name;
    bool trust;
    // These rows use a context without the test CA, so their success shows that both the chain
    // check and the name check are skipped.
    bool insecure;
    std::string error;  // "" for success
  };
  // The rows vary the name against a certificate for localhost and 127.0.0.1. "localhost." must
  // match as if it had no final dot, while "." leaves nothing to verify and must give the same
  // error as an empty name.
  const Case cases[] = {
      {"localhost", true, false, ""},
      {"127.0.0.1", true, false, ""},
      {"localhost.", true, false, ""},
      {"other.example", true, false, "tls: failed to verify certificate: hostname mismatch"},
      {"10.0.0.1", true, false, "tls: failed to verify certificate: IP address mismatch"},
      {"localhost", false, false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"", false, true, ""},
      {"other.example", false, true, ""},
      {"", true, false, "tls: a server name is needed to verify the certificate"},
      {".", true, false, "tls: a server name is needed to verify the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.trust ? " trusted" : "") + (c.insecure ? " insecure" : ""));
    RunTest([&c](asio::any_io_executor) -> Task<void> {
      auto ctx = c.insecure ? TlsContext::NewClient({.insecure_skip_verify = true}).value()
                            : Client({}, c.trust);
      auto h = co_await Connect(ctx, c.name, Server());
      if (c.error.empty()) {
        CO_ASSERT_TRUE(h.client.has_value());
        EXPECT_TRUE(h.server.has_value());
      } else {
        CO_ASSERT_FALSE(h.client.has_value());
        EXPECT_EQ(h.client.error().message(), c.error);
        // The server hears why (an alert) or sees the connection go.
        EXPECT_FALSE(h.server.has_value());
      }
    });
  }
}

// Extra trust can come from a CA file or replace the roots with a store of the caller's.
TEST(TlsTest, TrustFromAFileOrAStore) {
  const std::string path = WriteTempFile(Certs().ca_pem);
  auto from_file = TlsContext::NewClient({.ca_file = path});
  // Removed before any handshake: the later connection through from_file succeeds only if
  // NewClient has already loaded the certificates.
  unlink(path.c_str());
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();

  X509_STORE* store = X509_STORE_new();
  // The BIO reads straight from the string without copying it, which works because Certs() lives
  // as long as the process.
  BIO* bio = BIO_new_mem_buf(Certs().ca_pem.data(), static_cast<int>(Certs().ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_add_cert(store, ca);
  // X509_STORE_add_cert takes its own reference, so the one from PEM_read_bio_X509 is released
  // here.
  X509_free(ca);
  auto from_store = TlsContext::NewClient({.trust_store = store});
  // Released before the context is used; the handshakes below rely on the reference the context
  // took for itself.
  X509_STORE_free(store);
  ASSERT_TRUE(from_store.has_value());
  // A store replaces the system's roots: an empty one trusts nothing.
  X509_STORE* empty = X509_STORE_new();
  auto nothing = TlsContext::NewClient({.trust_store = empty});
  X509_STORE_free(empty);

  // The loop goes over the addresses of the three contexts, so comparing ctx with &*nothing picks
  // out the empty store, the one case in which the client has to fail.
  for (auto* ctx : {&*from_file, &*from_store, &*nothing}) {
    RunTest([&](asio::any_io_executor) -> Task<void> {
      auto h = co_await Connect(*ctx, "localhost", Server());
      EXPECT_EQ(h.client.has_value(), ctx != &*nothing);
    });
  }
  auto missing = TlsContext::NewClient({.ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("tls: CA file /nonexistent/ca.pem: "))
      << missing.error().message();
}

TEST(TlsTest, ServerChoosesTheProtocolAndSeesTheName) {
  struct Case {
    std::vector<std::string> offered;
    std::string name;
    std::string chosen;
    std::string sni;
  };
  // The server goes through its own list and takes the first entry the client also offers. In the
  // first row that is "zolmer-ctl", though the client put "wobal-ctl" first; in the third "h2" is
  // passed over for "http/1.1". No overlap still gives a working connection with an empty
  // protocol, and an IP address is not sent as SNI.
  const Case cases[] = {
      {{"wobal-ctl", "zolmer-ctl"}, "localhost", "zolmer-ctl", "localhost"},
      {{"wobal-ctl"}, "localhost", "wobal-ctl", "localhost"},
      {{"h2", "http/1.1"}, "localhost", "http/1.1", "localhost"},
      {{"h2"}, "localhost", "", "localhost"},
      {{}, "127.0.0.1", "", ""},
  };
  // One context serves all rows, so each choice must depend on that connection's offer alone.
  auto server = Server({"zolmer-ctl", "wobal-ctl", "http/1.1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    RunTest([&](asio::any_io_executor) -> Task<void> {
      auto h = co_await Connect(Client(c.offered), c.name, server);
      CO_ASSERT_TRUE(h.client.has_value() && h.server.has_value());
      EXPECT_EQ((*h.client)->AlpnProtocol(), c.chosen);
      EXPECT_EQ((*h.server)->AlpnProtocol(), c.chosen);
      EXPECT_EQ((*h.server)->ServerName(), c.sni);
    });
  }
}

// One TLS stream whose reader and writer run on two different threads, talking to a server on a
// third; 8 MiB each way at once, every byte checked.
TEST(TlsTest, ReaderAndWriterOnDifferentThreads) {
  auto [a, b] = MemoryPipe();
  const std::string up = Pattern(8 << 20, 10), down = Pattern(8 << 20, 11);
  // One io_context per thread. Work spawned on them only starts when its run() is called, and
  // since it is spawned beforehand, run() has something to do and does not return at once.
  asio::io_context server_io, writer_io, reader_io;
  auto served = asio::co_spawn(
      server_io,
      [&, b = std::move(b)]() mutable -> Task<std::string> {
        auto s = co_await TlsServer(std::move(b), Server());
        // The failure travels as the returned string, so the comparison with up at the end fails
        // instead of a thread waiting forever.
        if (!s) co_return "handshake: " + s.error().message();
        bool sent = false;
        auto sender = [&]() -> Task<void> {
          EXPECT_TRUE((co_await (*s)->Write(down)).has_value());
          EXPECT_TRUE((co_await (*s)->CloseWrite()).has_value());
          sent = true;
        };
        auto ex = co_await asio::this_coro::executor;
        // Sending and receiving are interleaved on the server's thread, so both directions carry
        // data at once. The loop after ReadAll waits for sent because sender uses s, which lives
        // in this frame.
        asio::co_spawn(ex, sender(), asio::detached);
        std::string got = co_await ReadAll(**s);
        while (!sent) co_await asio::post(ex, asio::use_awaitable);
        co_return got;
      },
      asio::use_future);
  std::thread server([&] { server_io.run(); });

  std::unique_ptr<TlsStream> client;
  // The handshake completes on the test's own executor; afterwards the stream is used from two
  // other threads, with one reader and one writer at a time.
  RunTest([&](asio::any_io_executor) -> Task<void> {
    auto c = co_await TlsClient(std::move(a), Client(), "localhost");
    CO_ASSERT_TRUE(c.has_value());
    client = std::move(*c);
  });
  ASSERT_TRUE(client);
  auto wrote = asio::co_spawn(
      writer_io,
      [&]() -> Task<bool> {
        // 8 MiB is 8388608 bytes, which gives 83 pieces of 100000 and a last one of 88608; the min
        // keeps that last subspan within the data.
        for (std::size_t off = 0; off < up.size(); off += 100000) {
          auto piece = std::span<const char>(up).subspan(
              off, std::min<std::size_t>(100000, up.size() - off));
          if (!co_await client->Write(piece)) co_return false;
        }
        co_return (co_await client->CloseWrite()).has_value();
      },
      asio::use_future);
  auto read = asio::co_spawn(reader_io, ReadAll(*client), asio::use_future);
  std::thread writer([&] { writer_io.run(); });
  std::thread reader([&] { reader_io.run(); });
  // All three threads are joined before the results are read and before the client, the pipe ends
  // and the patterns they use go out of scope.
  writer.join();
  reader.join();
  server.join();
  EXPECT_TRUE(wrote.get());
  EXPECT_TRUE(read.get() == down);
  EXPECT_TRUE(served.get() == up);
}

// A client-hello callback that must wait for something (a certificate being obtained elsewhere)
// parks the handshake with SuspendHandshake; the thread stays free and the handshake goes on
// when the wait ends.
struct HelloGate {
  // Each mode leads to a different end of the handshake: resumed and completed, refused by
  // resume(), cut off by the time limit, or failed because no resume was given.
  enum Mode { kOpenedByAnotherThread, kGiveUp, kNeverOpens, kRetryWithoutResume } mode;
  // Guards open and calls; open is set by the opener thread while the handshake's thread may be
  // reading it.
  std::mutex mu;
  bool open = false;
  int calls = 0;
  WaitQueue opened;
  // Has to be joined before the gate is destroyed, since destroying a joinable std::thread
  // terminates the program.
  std::thread opener;

  // OpenSSL calls this on the client hello and again after resume() has returned true. The first
  // call finds the gate shut and parks the handshake; the second finds it open and lets the
  // handshake continue, which makes two calls in the successful case.
  static int Callback(SSL* ssl, int*, void* arg) {
    auto* g = static_cast<HelloGate*>(arg);
    {
      std::lock_guard lock(g->mu);
      ++g->calls;
      if (g->open) return SSL_CLIENT_HELLO_SUCCESS;
    }
    if (g->mode == kRetryWithoutResume) return SSL_CLIENT_HELLO_RETRY;
    // The callback has returned by the time resume() runs, so the lambda captures the gate pointer
    // and none of the callback's locals.
    SuspendHandshake(ssl, [g]() -> Task<bool> {
      if (g->mode == kGiveUp) co_return false;
      while (true) {
        std::uint64_t ticket;
        {
          std::lock_guard lock(g->mu);
          if (g->open) co_return true;
          // The ticket is taken under the same lock as the check of open. The opener needs that
          // lock to set open, so its NotifyAll comes after the ticket and a notification between
          // the unlock and Wait belongs to this waiter.
          ticket = g->opened.Prepare();
        }
        // A wait that ends with false gives up instead of looping, so a cancelled handshake is not
        // held here.
        if (!co_await g->opened.Wait(ticket)) co_return false;
      }
    });
    // The joinable check keeps a repeated callback from assigning over a running thread, which
    // would terminate the program.
    if (g->mode == kOpenedByAnotherThread && !g->opener.joinable()) {
      g->opener = std::thread([g] {
        {
          std::lock_guard lock(g->mu);
          g->open = true;
        }
        // Notifies after releasing the lock, so the woken coroutine can take it to look at open.
        g->opened.NotifyAll();
      });
    }
    return SSL_CLIENT_HELLO_RETRY;
  }
};

TEST(TlsTest, SuspendedHandshake) {
  struct Case {
    HelloGate::Mode mode;
    std::string server_error;  // "" for success
    int calls;
  };
  // Only the opened gate gives a second callback call; in the other rows the handshake ends while
  // parked, or at once for want of a resume function, so the count stays at 1.
  const Case cases[] = {
      {HelloGate::kOpenedByAnotherThread, "", 2},
      {HelloGate::kGiveUp, "tls: handshake abandoned while suspended", 1},
      {HelloGate::kNeverOpens, "i/o timeout", 1},
      {HelloGate::kRetryWithoutResume, "tls: handshake suspended with nothing to resume it", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_error);
    // Declared outside the coroutine because the server context holds its address and the opener
    // thread uses it until the join below.
    HelloGate gate{.mode = c.mode};
    auto server_ctx = Server();
    SSL_CTX_set_client_hello_cb(server_ctx->native(), &HelloGate::Callback, &gate);
    RunTest([&](asio::any_io_executor ex) -> Task<void> {
      auto [a, b] = MemoryPipe();
      base::Result<std::unique_ptr<TlsStream>> server = base::Fail("not run");
      bool server_done = false;
      auto serve = [&, b = std::move(b)]() mutable -> Task<void> {
        // The gate that never opens is stopped by the 50 ms limit, which works only if
        // cancellation reaches resume(); for the other modes 10 s is merely an upper bound.
        server = co_await WithTimeout(c.mode == HelloGate::kNeverOpens ? 50ms : 10s,
                                      TlsServer(std::move(b), server_ctx));
        server_done = true;
      };
      asio::co_spawn(ex, serve(), asio::detached);
      auto client = co_await TlsClient(std::move(a), Client(), "localhost");
      while (!server_done) co_await asio::post(ex, asio::use_awaitable);
      if (c.server_error.empty()) {
        CO_ASSERT_TRUE(server.has_value());
        CO_ASSERT_TRUE(client.has_value());
        EXPECT_TRUE((co_await (*server)->Write(std::string("hi"))).has_value());
        char buf[8];
        auto n = co_await (*client)->ReadSome(buf);
        EXPECT_EQ(std::string(buf, n.value_or(0)), "hi");
      } else {
        CO_ASSERT_FALSE(server.has_value());
        EXPECT_EQ(server.error().message(), c.server_error);
        EXPECT_FALSE(client.has_value());
      }
    });
    // Joining comes before calls is read without the lock, and before the gate is destroyed.
    if (gate.opener.joinable()) gate.opener.join();
    EXPECT_EQ(gate.calls, c.calls);
  }
}

TEST(TlsTest, TimedOutReadLeavesTheStreamUsable) {
  RunTest([](asio::any_io_executor) -> Task<void> {
    auto h = co_await Connect(Client(), "localhost", Server());
    CO_ASSERT_TRUE(h.client.has_value() && h.server.has_value());
    char buf[16];
    // Nothing has been sent yet, so this read can only end by the limit. The same stream must then
    // deliver "later" in full, which shows that the cancelled read neither lost data nor broke the
    // connection.
    auto r = co_await WithTimeout(30ms, (*h.client)->ReadSome(buf));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTimeout));
    EXPECT_TRUE((co_await (*h.server)->Write(std::string("later"))).has_value());
    auto n = co_await (*h.client)->ReadSome(buf);
    EXPECT_EQ(std::string(buf, n.value_or(0)), "later");
  });
}

TEST(TlsTest, HandshakeWithSomethingElse) {
  RunTest([](asio::any_io_executor ex) -> Task<void> {
    auto listener = ListenTCP(ex, "127.0.0.1:0");
    auto plain = [&]() -> Task<void> {
      auto conn = co_await (*listener)->Accept();
      char buf[512];
      (void)co_await (*conn)->ReadSome(buf);
      (void)co_await (*conn)->Write(std::string("HTTP/1.1 400 Bad Request\r\n\r\n"));
      (*conn)->Close();
    };
    asio::co_spawn(ex, plain(), asio::detached);
    auto raw = co_await DialTCP((*listener)->Address());
    auto tls = co_await TlsClient(std::move(*raw), Client(), "localhost");
    CO_ASSERT_FALSE(tls.has_value());
    // The client reads the start of the HTTP reply as a record header: "H" in place of the type
    // and "TT" in place of the version, hence this error.
    EXPECT_EQ(tls.error().message(), "tls: wrong version number");
  });
}

TEST(TlsTest, BadServerSettings) {
  // A second call makes an unrelated key, so it cannot belong to the certificate of Certs(). Both
  // bad settings must be reported by NewServer itself, before there is any connection.
  auto mismatched = MakeTestCerts({"other"}, {});
  auto r =
      TlsContext::NewServer({.cert_chain_pem = Certs().cert_pem, .key_pem = mismatched.key_pem});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("tls: private key")) << r.error().message();
  auto none = TlsContext::NewServer({.cert_chain_pem = "not pem", .key_pem = Certs().key_pem});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("tls: reading certificates"))
      << none.error().message();
}

}  // namespace
}  // namespace zolmer::net
