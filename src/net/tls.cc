/*
 * Turns a raw byte stream into a TLS one with OpenSSL, for clients and servers. A TlsContext holds
 * settings that connections share; TlsClient and TlsServer make a connection from it, run the
 * handshake and return the stream only if that succeeds. OpenSSL does no I/O of its own here:
 * bytes read from the raw stream go into one memory BIO, and records it makes are taken from
 * another and written out. A mutex guards the engine but is not held across raw reads and writes,
 * so a reader and a writer can overlap. Raw writes are ordered by a separate turn, which a reader
 * may also take.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "net/wait_queue.h"

namespace zolmer::net {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024 + 512;  // one TLS record with its overhead
// 4 * 16896 = 67584 bytes.
constexpr std::size_t kBulkReadChunk = 4 * kReadChunk;
constexpr std::size_t kWriteChunk = 64 * 1024;  // plaintext encrypted per raw write

// The reason of the oldest queued OpenSSL error, or `fallback`.
std::string OpenSSLReason(std::string_view fallback) {
  // The queue belongs to the thread and outlives the failed call, so the rest is dropped once the
  // oldest entry is taken; otherwise it would be blamed on a later operation.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Call it right after the failing OpenSSL call: it consumes the error queue, and with an empty
// queue the text ends in "unknown error".
base::Error ConfigError(std::string_view what) {
  return base::Error::New("tls: " + std::string(what) + ": " + OpenSSLReason("unknown error"));
}

bool IsIPAddress(const std::string& s) {
  // 16 bytes hold the larger IPv6 form; the parsed bytes are discarded. Only bare addresses count:
  // "::1" does, "[::1]" does not.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Certificates from PEM text, in order.
base::Result<std::vector<X509*>> ReadCertificates(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so pem must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<X509*> certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  // The loop ends at the end of the text (a "no start line" error) or at a damaged block.
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) ERR_clear_error();
  // An error still queued means a damaged block, and then the certificates before it are given up
  // too. This relies on an empty queue on entry, which NewClient and NewServer ensure by clearing
  // it first. Text without any certificate ends with a cleared queue and gets the fallback
  // message.
  if (ERR_peek_error() != 0 || certs.empty()) {
    for (X509* c : certs) X509_free(c);
    return base::Fail(
        base::Error::New("tls: reading certificates: " + OpenSSLReason("no certificate found")));
  }
  // The caller now owns one reference to each certificate and must free it or hand it on.
  return certs;
}

// Where SuspendHandshake leaves the resume function of a connection.
int ResumeIndex() {
  // The index is allocated once for the process and shared by all connections. The callback runs
  // when an SSL is freed, and deletes a resume function that was stored but never taken.
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<HandshakeResume*>(ptr);
      });
  return index;
}

HandshakeResume TakeResume(SSL* ssl) {
  auto* resume = static_cast<HandshakeResume*>(SSL_get_ex_data(ssl, ResumeIndex()));
  if (resume == nullptr) return nullptr;
  // The slot is cleared before the delete, or the free callback would delete the same object
  // again. Taking also makes a resume function good for one suspension only.
  SSL_set_ex_data(ssl, ResumeIndex(), nullptr);
  HandshakeResume out = std::move(*resume);
  delete resume;
  return out;
}

}  // namespace

// Replaces a resume function left from before, so a connection holds one at most. Handshake looks
// for it as soon as SSL_do_handshake reports a suspension, so it has to be stored before the
// callback that suspends returns. That callback runs with the stream's mutex held.
void SuspendHandshake(SSL* ssl, HandshakeResume resume) {
  delete static_cast<HandshakeResume*>(SSL_get_ex_data(ssl, ResumeIndex()));
  SSL_set_ex_data(ssl, ResumeIndex(), new HandshakeResume(std::move(resume)));
}

// OpenSSL keeps a bare pointer to this object, so it must live as long as any connection that may
// still shake hands; the TlsContext owns it and each stream holds the context.
struct TlsContext::ServerCallbacks {
  // In order of preference; consulted only when select is not set.
  std::vector<std::string> alpn;
  std::function<std::optional<std::string>(std::span<const std::string_view>)> select;

  static int Select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void* arg) {
    auto* self = static_cast<ServerCallbacks*>(arg);
    std::vector<std::string_view> offered;
    // The offer is a run of names, each after a length byte. For "h2" and "http/1.1" inlen is 12:
    // i = 0 reads length 2, i = 3 reads length 8, and i = 12 ends the loop. A zero length or one
    // running past the end makes the whole offer count as unusable.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (n == 0 || i + 1 + n > inlen) return SSL_TLSEXT_ERR_NOACK;
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      i += 1 + n;
    }
    // Points *out into the client's own offer, which outlives this call, and not at `want`, which
    // may belong to the local `choice`. It also means that a name the client did not offer can't
    // be selected.
    auto choose = [&](std::string_view want) {
      for (std::string_view o : offered) {
        if (o == want) {
          *out = reinterpret_cast<const unsigned char*>(o.data());
          *outlen = static_cast<unsigned char>(o.size());
          return true;
        }
      }
      return false;
    };
    if (self->select) {
      auto choice = self->select(offered);
      if (choice && choose(*choice)) return SSL_TLSEXT_ERR_OK;
      // NOACK lets the handshake go on without an application protocol. An empty choice and a
      // choice that was not offered end the same way; the alpn list is not tried after them.
      return SSL_TLSEXT_ERR_NOACK;
    }
    // The server's order decides: with "h2", "http/1.1" here and the reverse offered, "h2" wins.
    for (const auto& p : self->alpn) {
      if (choose(p)) return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }
};

TlsContext::TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TlsContext> TlsContext::FromNative(SSL_CTX* ctx) {
  // The context takes its own reference, which the destructor drops; the caller's remains the
  // caller's to free.
  SSL_CTX_up_ref(ctx);
  return std::shared_ptr<TlsContext>(new TlsContext(ctx));
}

base::Result<std::shared_ptr<TlsContext>> TlsContext::NewClient(const TlsClientConfig& config) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return base::Fail(ConfigError("new client context"));
  // From here the shared pointer owns raw, so the early returns below free it.
  std::shared_ptr<TlsContext> ctx(new TlsContext(raw));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Lets OpenSSL free a connection's record buffers while they are idle, which saves memory when
  // many connections are open.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  if (!config.alpn.empty()) {
    std::string wire;
    for (const auto& p : config.alpn) {
      // The length goes into one byte, so 255 is the limit, and an empty name is not allowed on
      // the wire. "h2" is appended as the byte 2 followed by the two letters.
      if (p.empty() || p.size() > 255) {
        return base::Fail("tls: invalid application protocol " + std::string(p));
      }
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // Unlike most of OpenSSL, 0 means success here.
    if (SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0) {
      return base::Fail(ConfigError("application protocols"));
    }
  }
  if (config.insecure_skip_verify) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    // Returns before any roots are loaded: trust_store, ca_file and ca_pem have no effect in this
    // mode.
    return ctx;
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // A given store takes the place of the system roots; ca_file and ca_pem below add to the chosen
  // roots and do not replace them.
  if (config.trust_store != nullptr) {
    SSL_CTX_set1_cert_store(raw, config.trust_store);
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return base::Fail(ConfigError("system roots"));
  }
  if (!config.ca_file.empty() && SSL_CTX_load_verify_file(raw, config.ca_file.c_str()) != 1) {
    return base::Fail(ConfigError("CA file " + config.ca_file));
  }
  if (!config.ca_pem.empty()) {
    auto certs = ReadCertificates(config.ca_pem);
    if (!certs) return base::Fail(certs.error());
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    for (X509* cert : *certs) {
      X509_STORE_add_cert(store, cert);
      // The store holds a reference of its own, so the one from ReadCertificates is released here.
      X509_free(cert);
    }
  }
  return ctx;
}

base::Result<std::shared_ptr<TlsContext>> TlsContext::NewServer(const TlsServerConfig& config) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return base::Fail(ConfigError("new server context"));
  std::shared_ptr<TlsContext> ctx(new TlsContext(raw));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(
      raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);

  // A file name takes precedence over PEM text, for the key below as well.
  if (!config.cert_chain_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(raw, config.cert_chain_file.c_str()) != 1) {
      return base::Fail(ConfigError("certificate file " + config.cert_chain_file));
    }
  } else {
    auto certs = ReadCertificates(config.cert_chain_pem);
    if (!certs) return base::Fail(certs.error());
    // The first certificate must be the server's own, with the intermediates after it. This call
    // takes its own reference, so ours is freed whatever the result.
    int ok = SSL_CTX_use_certificate(raw, (*certs)[0]);
    X509_free((*certs)[0]);
    for (std::size_t i = 1; i < certs->size(); ++i) {
      // add0 takes the reference on success.
      if (ok == 1 && SSL_CTX_add0_chain_cert(raw, (*certs)[i]) == 1) continue;
      // Once one step has failed, the loop still visits the remaining certificates, just to free
      // them.
      X509_free((*certs)[i]);
      ok = 0;
    }
    if (ok != 1) return base::Fail(ConfigError("certificate"));
  }
  if (!config.key_file.empty()) {
    if (SSL_CTX_use_PrivateKey_file(raw, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return base::Fail(ConfigError("key file " + config.key_file));
    }
  } else {
    BIO* bio = BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) return base::Fail(ConfigError("private key"));
    int ok = SSL_CTX_use_PrivateKey(raw, key);
    EVP_PKEY_free(key);
    if (ok != 1) return base::Fail(ConfigError("private key"));
  }
  // Finds a mismatched pair while the context is being set up, before a client connects.
  if (SSL_CTX_check_private_key(raw) != 1) {
    return base::Fail(ConfigError("private key does not match the certificate"));
  }
  // With neither a list nor a function no callback is registered, and a client's offer goes
  // unanswered.
  if (!config.alpn.empty() || config.select_alpn) {
    ctx->callbacks_ = std::make_unique<ServerCallbacks>();
    ctx->callbacks_->alpn = config.alpn;
    ctx->callbacks_->select = config.select_alpn;
    SSL_CTX_set_alpn_select_cb(raw, &ServerCallbacks::Select, ctx->callbacks_.get());
  }
  return ctx;
}

namespace {

// TlsStreamImpl runs OpenSSL on memory buffers and moves the records over the raw stream itself,
// which gives it a half close (close_notify without waiting for the peer's), cancellation at
// any point of a read, and reads and writes that may run on different threads.
class TlsStreamImpl final : public TlsStream {
 public:
  // Takes over ssl, which the destructor frees. Two memory BIOs stand where a socket would be; an
  // empty one reports "try again", which OpenSSL passes on as SSL_ERROR_WANT_READ.
  TlsStreamImpl(std::unique_ptr<Stream> raw, std::shared_ptr<TlsContext> context, SSL* ssl)
      : raw_(std::move(raw)), context_(std::move(context)), ssl_(ssl) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);  // the connection owns both from here
    remote_ = raw_->RemoteAddress();
  }

  ~TlsStreamImpl() override {
    // SSL_free also frees both BIOs, so no read or write may still be running on this object.
    Close();
    SSL_free(ssl_);
  }

  // Each round lets OpenSSL go as far as it can, sends what it produced, then either finishes,
  // fails, waits for a resume function or reads more input. It must succeed before the stream is
  // used, since it also fills in the protocol and server name.
  Task<base::Result<void>> Handshake() {
    std::vector<char> buf(kReadChunk);
    while (true) {
      std::string out;
      int rc;
      int err = SSL_ERROR_NONE;
      std::string failure;
      HandshakeResume resume;
      {
        std::lock_guard lock(mu_);
        // SSL_get_error consults the thread's error queue, so a stale entry would distort its
        // answer. Clearing, calling and inspecting happen with no co_await between them, because a
        // coroutine may continue on another thread.
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        if (rc != 1) err = SSL_get_error(ssl_, rc);
        // A callback asked to pause: the first code comes from the client hello callback, the
        // second from the certificate callback. Neither needs bytes from the peer, so the loop
        // awaits the resume function and calls SSL_do_handshake again without reading.
        if (err == SSL_ERROR_WANT_CLIENT_HELLO_CB || err == SSL_ERROR_WANT_X509_LOOKUP) {
          ERR_clear_error();
          resume = TakeResume(ssl_);
          if (!resume) failure = "tls: handshake suspended with nothing to resume it";
        } else if (rc != 1 && err != SSL_ERROR_WANT_READ) {
          failure = HandshakeFailure();
        }
        out = TakeOutput();
      }
      // Sent even on failure: it may carry the alert that tells the peer why.
      if (!out.empty()) {
        if (auto w = co_await raw_->Write(out); !w) {
          co_return base::Fail(failure.empty() ? base::Error::Prefix("tls: handshake", w.error())
                                               : base::Error::New(failure));
        }
      }
      // Checked only after the write above, because the call that completes the handshake may also
      // have produced the last message the peer is waiting for.
      if (rc == 1) break;
      if (!failure.empty()) co_return base::Fail(failure);
      if (resume) {
        // Runs without mu_, so it may take its time; false gives the handshake up.
        if (!co_await resume()) co_return base::Fail("tls: handshake abandoned while suspended");
        continue;
      }
      auto n = co_await raw_->ReadSome(buf);
      if (!n) co_return base::Fail(base::Error::Prefix("tls: handshake", n.error()));
      std::lock_guard lock(mu_);
      BIO_write(in_, buf.data(), static_cast<int>(*n));
    }
    std::lock_guard lock(mu_);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    // The name is not null-terminated, so its length has to be used. It stays empty when no
    // protocol was agreed.
    if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), len);
    if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) sni_ = name;
    co_return base::Result<void>{};
  }

  // Decrypts what is already buffered, and goes to the raw stream only when that yields nothing.
  // One reader at a time: rbuf_ is used outside the lock.
  Task<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (buf.empty()) co_return 0;
    while (true) {
      std::size_t got = 0;
      bool need_input = false;
      std::string out;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return base::Fail(kClosed);
        if (read_error_) co_return base::Fail(*read_error_);
        // As many records as are already here and fit, so that a bulk reader gets large reads.
        while (got < buf.size()) {
          ERR_clear_error();
          std::size_t n = 0;
          int rc = SSL_read_ex(ssl_, buf.data() + got, buf.size() - got, &n);
          if (rc == 1) {
            got += n;
            // Nothing is left to decrypt, so another SSL_read_ex would only report that it wants
            // input.
            if (BIO_ctrl_pending(in_) == 0 && SSL_pending(ssl_) == 0) break;
            continue;
          }
          // Anything but "no more input yet" ends the stream; data read before it comes first.
          int err = SSL_get_error(ssl_, rc);
          if (err == SSL_ERROR_ZERO_RETURN) {
            read_error_ = base::kEOF;
          } else if (err == SSL_ERROR_WANT_READ) {
            if (raw_eof_) {
              read_error_ = SSL_has_pending(ssl_) ? base::kUnexpectedEOF : base::kEOF;
            } else if (got == 0) {
              need_input = true;
            }
          } else {
            read_error_ = base::Error::New("tls: " + OpenSSLReason("read failed"));
          }
          break;
        }
        // Reading may produce records of its own (a key update, an alert). The writer sends
        // them if it is busy; otherwise this reader does.
        if (!writing_ && BIO_ctrl_pending(out_) > 0) {
          writing_ = true;
          out = TakeOutput();
        }
      }
      // The result is dropped on purpose: SendRaw records a failure in broken_ for later writes,
      // and data already decrypted still reaches the caller.
      if (!out.empty()) co_await SendAndRelease(std::move(out));
      if (got > 0) co_return got;
      // With no data and no need for input, the loop above must have set read_error_. It stays
      // set, so later reads return the same end or error.
      if (!need_input) co_return base::Fail(*read_error_);
      if (rbuf_.empty()) rbuf_.resize(kReadChunk);
      auto n = co_await raw_->ReadSome(rbuf_);
      if (!n) {
        // Not stored in read_error_: such an error ends this call only, and the next one tries the
        // raw stream again.
        if (!n.error().Is(base::kEOF)) co_return base::Fail(n.error());
        std::lock_guard lock(mu_);
        raw_eof_ = true;
        // Another pass lets OpenSSL use up what it still has; with raw_eof_ set, running out of
        // input then ends the stream and does not cause another raw read.
        continue;
      }
      {
        std::lock_guard lock(mu_);
        BIO_write(in_, rbuf_.data(), static_cast<int>(*n));
      }
      // The buffer grows while reads fill it (a bulk transfer) and shrinks back when they do
      // not, so an idle connection holds one record's worth.
      if (*n == rbuf_.size() && rbuf_.size() < kBulkReadChunk) {
        rbuf_.resize(kBulkReadChunk);
      } else if (*n < kReadChunk / 2 && rbuf_.size() > kReadChunk) {
        rbuf_.resize(kReadChunk);
        rbuf_.shrink_to_fit();
      }
    }
  }

  Task<base::Result<void>> Write(std::span<const char> data) override {
    if (data.empty()) co_return base::Result<void>{};
    // The turn is kept for the whole call, so the pieces of two concurrent writes can't mix. The
    // caller's data must stay valid until the call completes.
    if (auto r = co_await AcquireWrite(); !r) co_return r;
    while (true) {
      std::string out;
      {
        std::lock_guard lock(mu_);
        // Checked again for each piece, since Close may have run while the previous one was being
        // sent.
        if (auto r = WritableLocked(); !r) {
          ReleaseLocked();
          co_return r;
        }
        std::size_t written = 0;
        ERR_clear_error();
        // 150000 bytes go out as pieces of 65536, 65536 and 18928, which bounds the encrypted copy
        // held in memory.
        if (SSL_write_ex(ssl_, data.data(), std::min(data.size(), kWriteChunk), &written) != 1) {
          broken_ = base::Error::New("tls: " + OpenSSLReason("write failed"));
          ReleaseLocked();
          co_return base::Fail(*broken_);
        }
        data = data.subspan(written);
        out = TakeOutput();
      }
      // After the last piece, SendAndRelease also drains what a reader queued meanwhile.
      if (data.empty()) co_return co_await SendAndRelease(std::move(out));
      if (auto r = co_await SendRaw(out); !r) {
        std::lock_guard lock(mu_);
        ReleaseLocked();
        co_return r;
      }
    }
  }

  // Sends close_notify after the data already written; reading goes on as before. It waits its
  // turn like a write, and a second call returns kClosed.
  Task<base::Result<void>> CloseWrite() override {
    if (auto r = co_await AcquireWrite(); !r) co_return r;
    std::string out;
    {
      std::lock_guard lock(mu_);
      if (auto r = WritableLocked(); !r) {
        ReleaseLocked();
        co_return r;
      }
      write_closed_ = true;
      ERR_clear_error();
      // 0 is the usual result: our close_notify is queued and the peer's has not arrived. Only a
      // negative value is a failure.
      if (SSL_shutdown(ssl_) < 0) {
        broken_ = base::Error::New("tls: " + OpenSSLReason("shutdown failed"));
        ReleaseLocked();
        co_return base::Fail(*broken_);
      }
      out = TakeOutput();
    }
    co_return co_await SendAndRelease(std::move(out));
  }

  // Abrupt: it sends no close_notify, so call CloseWrite first for an orderly end. Further calls
  // do nothing. closed_ is set before the waiters are woken, so a writer that wakes finds it and
  // gives up.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    raw_->Close();
    write_turn_.NotifyAll();
  }

  std::string RemoteAddress() const override { return remote_; }
  std::string AlpnProtocol() const override { return alpn_; }
  std::string ServerName() const override { return sni_; }
  SSL* native() const override { return ssl_; }

 private:
  // Everything the engine has queued for the peer. Caller holds mu_.
  std::string TakeOutput() {
    std::string out;
    std::size_t pending = BIO_ctrl_pending(out_);
    if (pending == 0) return out;
    out.resize(pending);
    int n = BIO_read(out_, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  std::string HandshakeFailure() {
    // A failed verification is reported by its specific cause, in preference to OpenSSL's general
    // handshake reason. Caller holds mu_.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return std::string("tls: failed to verify certificate: ") +
             X509_verify_cert_error_string(verify);
    }
    return "tls: " + OpenSSLReason("handshake failed");
  }

  // Caller holds mu_. After Close the answer is kClosed even if a write failed earlier.
  base::Result<void> WritableLocked() const {
    if (closed_) return base::Fail(kClosed);
    if (broken_) return base::Fail(*broken_);
    if (write_closed_) return base::Fail(kClosed);
    return {};
  }

  // Takes the turn to write to the raw stream; records must reach it in the order OpenSSL made
  // them, so one writer (the caller's, or a reader sending its own records) holds it at a time.
  Task<base::Result<void>> AcquireWrite() {
    while (true) {
      std::uint64_t ticket;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return base::Fail(kClosed);
        if (!writing_) {
          writing_ = true;
          co_return base::Result<void>{};
        }
        // The ticket is taken under the same lock that showed the turn to be in use, so a release
        // that happens before Wait begins still comes after the ticket.
        ticket = write_turn_.Prepare();
      }
      // Waking is no grant: ReleaseLocked wakes all waiters, and each goes round to compete for
      // writing_ again.
      if (!co_await write_turn_.Wait(ticket)) co_return base::Fail(kClosed);
    }
  }

  void ReleaseLocked() {
    writing_ = false;
    write_turn_.NotifyAll();
  }

  // Caller holds the turn but not mu_. The first failure is kept in broken_ and fails later writes
  // as well.
  Task<base::Result<void>> SendRaw(const std::string& out) {
    if (out.empty()) co_return base::Result<void>{};
    base::Result<void> r;
    try {
      r = co_await raw_->Write(out);
    } catch (...) {
      // Awaiting after a cancellation throws; the turn to write must still be given back.
      r = base::Fail(kClosed);
    }
    if (!r) {
      std::lock_guard lock(mu_);
      // Part of a record may have gone out: nothing more can be written after it.
      if (!broken_) broken_ = r.error();
    }
    co_return r;
  }

  // Sends out, then whatever else was queued meanwhile, and gives up the turn to write.
  Task<base::Result<void>> SendAndRelease(std::string out) {
    while (true) {
      if (auto r = co_await SendRaw(out); !r) {
        std::lock_guard lock(mu_);
        ReleaseLocked();
        co_return r;
      }
      // Finding the queue empty and giving up the turn happen under one lock. A reader that queues
      // a record therefore either does so in time for TakeOutput here, or finds writing_ false and
      // sends it itself.
      std::lock_guard lock(mu_);
      out = TakeOutput();
      if (out.empty()) {
        ReleaseLocked();
        co_return base::Result<void>{};
      }
    }
  }

  std::unique_ptr<Stream> raw_;
  // Keeps the ALPN callbacks alive: ssl_ holds a reference to the SSL_CTX, but not to the
  // TlsContext that owns them.
  std::shared_ptr<TlsContext> context_;
  SSL* ssl_;
  BIO* in_ = nullptr;   // records from the peer, for OpenSSL to read
  BIO* out_ = nullptr;  // records OpenSSL made, for the peer
  std::string remote_;
  std::string alpn_;
  std::string sni_;
  std::vector<char> rbuf_;  // the reader's

  std::mutex mu_;  // guards ssl_, the BIOs and the state below
  bool closed_ = false;
  // The raw stream has ended, though in_ may still hold records to decrypt.
  bool raw_eof_ = false;
  // Our close_notify has been made; reads are not affected.
  bool write_closed_ = false;
  bool writing_ = false;  // someone holds the turn to write to raw_
  // How reading ended, a normal end included.
  std::optional<base::Error> read_error_;
  // The first failure to write; reads do not look at it.
  std::optional<base::Error> broken_;
  WaitQueue write_turn_;
};

}  // namespace

Task<base::Result<std::unique_ptr<TlsStream>>> TlsClient(std::unique_ptr<Stream> raw,
                                                         std::shared_ptr<TlsContext> context,
                                                         std::string_view server_name) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context->native());
  if (ssl == nullptr) {
    // No stream object exists yet to own the connection, so raw is closed by hand.
    raw->Close();
    co_return base::Fail(ConfigError("new connection"));
  }
  auto stream = std::make_unique<TlsStreamImpl>(std::move(raw), context, ssl);
  SSL_set_connect_state(ssl);
  std::string name(server_name);
  bool ip = IsIPAddress(name);
  // SNI carries host names only, without a final dot.
  std::string sni = name;
  // "example.com." becomes "example.com", which is used both for SNI and for the certificate check
  // below. An IP address is not sent as SNI but is still checked.
  if (sni.ends_with('.')) sni.pop_back();
  if (!ip && !sni.empty() && SSL_set_tlsext_host_name(ssl, sni.c_str()) != 1) {
    stream->Close();
    co_return base::Fail(ConfigError("server name " + name));
  }
  // The mode comes from the context, so one made with insecure_skip_verify needs no server name.
  if (SSL_CTX_get_verify_mode(context->native()) & SSL_VERIFY_PEER) {
    // An empty expected name would make OpenSSL skip the name check altogether ("." is empty
    // once its final dot is gone).
    if (sni.empty()) {
      stream->Close();
      co_return base::Fail("tls: a server name is needed to verify the certificate");
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok;
    // Addresses are compared with the certificate's IP entries, not its DNS names. For host names
    // the flag accepts a wildcard only as a whole label: "*.example.com" can match,
    // "w*.example.com" can't.
    if (ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, sni.c_str(), sni.size());
    }
    if (ok != 1) {
      stream->Close();
      co_return base::Fail(ConfigError("server name " + name));
    }
  }
  // The certificate and name checks set up above take place inside this call, so they must be in
  // place before it.
  if (auto r = co_await stream->Handshake(); !r) {
    stream->Close();
    co_return base::Fail(r.error());
  }
  co_return std::unique_ptr<TlsStream>(std::move(stream));
}

Task<base::Result<std::unique_ptr<TlsStream>>> TlsServer(std::unique_ptr<Stream> raw,
                                                         std::shared_ptr<TlsContext> context) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context->native());
  if (ssl == nullptr) {
    raw->Close();
    co_return base::Fail(ConfigError("new connection"));
  }
  auto stream = std::make_unique<TlsStreamImpl>(std::move(raw), std::move(context), ssl);
  // Puts the engine in the server role, which SSL_do_handshake needs to know before its first
  // call.
  SSL_set_accept_state(ssl);
  if (auto r = co_await stream->Handshake(); !r) {
    stream->Close();
    co_return base::Fail(r.error());
  }
  co_return std::unique_ptr<TlsStream>(std::move(stream));
}

}  // namespace zolmer::net
