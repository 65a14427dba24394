/*
 * Obtains, serves and renews certificates by server name from inside OpenSSL's client-hello
 * callback. The callback asks Core for a choice; with no usable certificate an order is posted to
 * a thread pool and the handshake is parked on its Flight. The pool thread records the outcome in
 * the name's Entry and then ends the Flight, after which the handshake resumes and the callback
 * runs a second time. Core's mutex guards the state shared by handshakes, pool threads and the
 * renewal thread, and is not held during an order. Each TLS context shares ownership of Core, so
 * Core can outlive its Manager.
 */
#include "acme/manager.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>

#include "acme/client.h"
#include "acme/storage.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/log.h"
#include "base/quote.h"
#include "net/wait_queue.h"

namespace zolmer::acme {
namespace {

constexpr const char* kAccountKeyFile = "account.key";
constexpr std::string_view kCertSuffix = ".pem";
// Divides a stored file: what comes before the first such line is the private key, the rest is the
// chain.
constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
// Names remembered for their back-off; beyond this, expired ones are forgotten first.
constexpr std::size_t kMaxEntries = 10000;

// One order in progress; handshakes for its name wait for it to end.
struct Flight {
  // Guards done and error. Where Core's mutex is needed as well, that one is locked first.
  std::mutex mu;
  bool done = false;
  std::optional<base::Error> error;
  net::WaitQueue finished;

  // The outcome is set before the wake-up, so a waiter that wakes finds done true. One that saw
  // done false already holds a ticket, taken under the same lock, and so is not missed by the
  // notification.
  void Finish(std::optional<base::Error> err) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = std::move(err);
    }
    finished.NotifyAll();
  }

  // What a parked handshake awaits: true once the order is over, false when cancelled.
  static net::Task<bool> Wait(std::shared_ptr<Flight> self) {
    // Waking is no proof that the order is over, so done is checked again after every wait.
    while (true) {
      std::uint64_t ticket;
      {
        // Checking done and taking the ticket under one lock leaves no gap in which Finish could
        // run between the two.
        std::lock_guard lock(self->mu);
        if (self->done) co_return true;
        ticket = self->finished.Prepare();
      }
      if (!co_await self->finished.Wait(ticket)) co_return false;
    }
  }
};

// What is known of one normalised name. During a renewal cert and flight are both set; after a
// failed first order neither is, and failures, retry_at and last_error hold the back-off.
struct Entry {
  std::shared_ptr<const CertifiedKey> cert;
  std::shared_ptr<Flight> flight;
  int failures = 0;
  base::Time retry_at;  // no new order before this after a failure
  std::optional<base::Error> last_error;
};

// The order a handshake already waited for, kept on its connection so that a second pass of the
// callback reports that order's failure instead of starting another.
int WaitedIndex() {
  // The static makes OpenSSL hand out one index per process. The callback runs when a connection
  // is freed and deletes its heap-allocated pointer; for a connection that never waited the
  // pointer is null and the delete does nothing.
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<Flight>*>(ptr);
      });
  return index;
}

// Fractions of a second are cut off, not rounded.
std::string HumanDuration(base::Duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

struct Manager::Core : ChallengeResponder {
  // Must stay the first member: client, pool and the token bucket are initialised from it, and
  // members are initialised in order of declaration.
  ManagerOptions options;
  Storage storage;
  Client client;
  base::Context ctx;
  base::Context::CancelFunc cancel;
  // Runs the orders, which block their thread. Stop joins it while the manager still owns this
  // Core, because the posted work holds only a plain pointer to it.
  boost::asio::thread_pool pool;

  mutable std::mutex mu;  // guards what follows
  std::map<std::string, Entry> entries;
  // Challenge certificates of running orders, put here by pool threads through Present and read by
  // handshakes through Challenge.
  std::map<std::string, std::shared_ptr<const CertifiedKey>> challenges;
  // Counts queued orders as well as running ones: with the default limits 4 run, 60 more wait for
  // a thread, and the next is refused.
  int pending = 0;  // orders started and not yet finished
  // Fractional, so that part of an interval counts towards the next order. The bucket starts full.
  double new_order_tokens;
  base::Time tokens_at;
  bool stopped = false;
  ManagerStats stats;

  Core(ManagerOptions opts, Storage store, EcKey account_key,
       std::pair<base::Context, base::Context::CancelFunc> c)
      : options(std::move(opts)),
        storage(std::move(store)),
        client(ClientOptions{.directory_url = options.directory_url,
                             .email = options.email,
                             .ca_file = options.ca_file,
                             .allow_http = options.allow_http,
                             .poll_min = options.poll_min,
                             .poll_max = options.poll_max},
               std::move(account_key)),
        ctx(std::move(c.first)),
        cancel(std::move(c.second)),
        pool(static_cast<std::size_t>(std::max(1, options.parallel_orders))),
        new_order_tokens(std::max(1, options.new_order_burst)),
        tokens_at(Now()) {}

  // Takes one new order from the bucket, refilled at one per new_order_interval. Caller holds
  // mu.
  bool TakeNewOrderLocked(base::Time now) {
    // With a burst of 10 and an interval of 3 minutes, ten orders empty the bucket. A try 90
    // seconds later finds 0.5 and is refused; 90 seconds after that the bucket holds 1 and the
    // order may start. An interval of zero or less refills nothing.
    const double burst = std::max(1, options.new_order_burst);
    if (options.new_order_interval.count() > 0 && now > tokens_at) {
      new_order_tokens = std::min(
          burst, new_order_tokens + static_cast<double>((now - tokens_at).count()) /
                                        static_cast<double>(options.new_order_interval.count()));
    }
    // Moves on even when the order is refused, since the time passed is already credited. The
    // maximum keeps a clock that steps back from having the same span credited twice.
    tokens_at = std::max(tokens_at, now);
    if (new_order_tokens < 1) {
      ++stats.throttled;
      return false;
    }
    new_order_tokens -= 1;
    return true;
  }

  base::Time Now() const { return base::NowFrom(options.clock); }

  // Called during ObtainCertificate, which Obtain runs without holding mu; holding it there would
  // deadlock here.
  void Present(const std::string& name, std::shared_ptr<const CertifiedKey> cert) override {
    std::lock_guard lock(mu);
    challenges[name] = std::move(cert);
  }
  void Remove(const std::string& name) override {
    std::lock_guard lock(mu);
    challenges.erase(name);
  }

  // A 60-day certificate has a window of min(30, 20) = 20 days and is due from day 40; one of 1826
  // days has the full default of 30 and is due from day 1796.
  bool DueForRenewal(const CertifiedKey& cert, base::Time now) const {
    const base::Duration window =
        std::min(options.renew_before, (cert.not_after() - cert.not_before()) / 3);
    return now >= cert.not_after() - window;
  }

  // Takes no lock, since New calls it before any other thread or TLS context knows this Core.
  // Trouble with the directory or a single file is not fatal: a name that is not loaded is ordered
  // again on demand.
  void LoadStored() {
    auto names = storage.List(kCertSuffix);
    if (!names) {
      base::Logf("acme: {}", names.error().message());
      return;
    }
    const base::Time now = Now();
    for (const auto& file : *names) {
      const std::string name = file.substr(0, file.size() - kCertSuffix.size());
      auto normal = NormalizeServerName(name);
      // Handshakes look names up in normalised form, so a file under any other spelling could
      // never be found by one.
      if (!normal || *normal != name) continue;
      auto text = storage.Read(file);
      if (!text || !*text) continue;
      // Obtain writes the key first and the chain after it, so the text is cut at the first
      // certificate and handed over as chain, then key.
      const auto begin = (*text)->find(kCertBegin);
      auto cert = begin == std::string::npos
                      ? base::Result<std::shared_ptr<const CertifiedKey>>(
                            base::Fail("no certificate in the file"))
                      : CertifiedKey::FromPem((*text)->substr(begin), (*text)->substr(0, begin));
      if (!cert) {
        base::Logf("acme: ignoring {}/{}: {}", storage.dir(), file, cert.error().message());
        continue;
      }
      // An expired certificate is of no use; its name gets a new one on demand.
      if (!(*cert)->Covers(name) || now >= (*cert)->not_after()) continue;
      entries[name].cert = std::move(*cert);
      ++stats.loaded;
    }
  }

  // Starts an order for name unless one runs; the flight to wait for, or why there is none.
  // Caller holds mu.
  base::Result<std::shared_ptr<Flight>> StartLocked(const std::string& name, Entry& entry) {
    // A running order is shared even when the manager has stopped or the limit is reached, as
    // joining it costs nothing. The refusals below leave entry and the counters unchanged.
    if (entry.flight) return entry.flight;
    if (stopped) return base::Fail("acme: the certificate manager has stopped");
    if (pending >= std::max(1, options.max_pending_orders)) {
      return base::Fail("acme: too many certificate orders in progress");
    }
    auto flight = std::make_shared<Flight>();
    entry.flight = flight;
    ++pending;
    ++stats.orders;
    // post only queues the work and never runs it inside this call, so Run can take mu once the
    // caller has released it.
    boost::asio::post(pool, [this, name, flight] { Run(name, flight); });
    return flight;
  }

  // One order, on the pool.
  void Run(const std::string& name, const std::shared_ptr<Flight>& flight) {
    // The time limit starts here, when a pool thread takes the order up, so time spent in the
    // queue does not count. The context derives from ctx, which lets Stop cancel it.
    auto cert = Obtain(ctx.WithTimeout(options.order_timeout), name);
    std::optional<base::Error> failure;
    {
      std::lock_guard lock(mu);
      --pending;
      // The entry still exists, because names with a flight are not pruned. Clearing the flight
      // and storing the result under one lock means that no handshake sees the name with neither.
      Entry& entry = entries[name];
      entry.flight.reset();
      if (cert) {
        entry.cert = *cert;
        entry.failures = 0;
        entry.retry_at = base::Time();
        entry.last_error.reset();
        ++stats.issued;
      } else {
        ++stats.failures;
        ++entry.failures;
        base::Duration backoff = options.failure_backoff;
        // With the defaults the waits are 10, 20, 40 minutes and so on; the eighth failure gives
        // 1280 minutes and the ninth, at 2560, is cut to 1440. Doubling stops once the maximum is
        // reached, so a long row of failures cannot overflow the duration.
        for (int i = 1; i < entry.failures && backoff < options.max_failure_backoff; ++i) {
          backoff *= 2;
        }
        backoff = std::min(backoff, options.max_failure_backoff);
        // Reads the clock anew, so the back-off runs from the end of the order, not from its
        // start.
        entry.retry_at = Now() + backoff;
        entry.last_error = cert.error();
        failure = cert.error();
        base::Logf("acme: order for {} failed: {}; next attempt in {} at the earliest", name,
                   base::TerminalSafe(cert.error().message()), HumanDuration(backoff));
      }
    }
    if (cert) {
      base::Logf("acme: obtained a certificate for {} (serial {}, expires {})", name,
                 (*cert)->SerialHex(), base::FormatRFC3339((*cert)->not_after()));
    }
    // Must come after the entry is updated: a woken handshake goes straight back to Choose and has
    // to find the new certificate or the failure there. It also runs outside mu, as Choose locks
    // mu before the flight's mutex.
    flight->Finish(std::move(failure));
  }

  // Makes a new private key for each order, renewals included. Nothing is written until the chain
  // has been parsed with the key and found to cover the name, so an unusable answer does not
  // replace the file of an earlier certificate.
  base::Result<std::shared_ptr<const CertifiedKey>> Obtain(const base::Context& c,
                                                           const std::string& name) {
    auto key = EcKey::Generate();
    if (!key) return base::Fail(key.error());
    auto csr = NewCertificateRequest(*key, name);
    if (!csr) return base::Fail(csr.error());
    auto chain = client.ObtainCertificate(c, name, *csr, *this);
    if (!chain) return base::Fail(chain.error());
    auto key_pem = key->ToPem();
    if (!key_pem) return base::Fail(key_pem.error());
    auto cert = CertifiedKey::FromPem(*chain, *key_pem);
    if (!cert) return base::Fail(base::Error::Prefix("acme: the CA's certificate", cert.error()));
    if (!(*cert)->Covers(name)) {
      return base::Fail("acme: the CA's certificate is not valid for " + name);
    }
    // A certificate that cannot be kept still serves until the process ends.
    if (auto w = storage.Write(name + std::string(kCertSuffix), *key_pem + *chain); !w) {
      base::Logf("acme: keeping the certificate for {}: {}", name, w.error().message());
    }
    return cert;
  }

  // Forgets names in back-off whose back-off has passed, when there are too many.
  void PruneLocked(base::Time now) {
    // Names with a certificate or a running order stay, whatever their number. The scan may
    // therefore free nothing, and the caller has to check the size again.
    if (entries.size() < kMaxEntries) return;
    for (auto it = entries.begin(); it != entries.end();) {
      const Entry& e = it->second;
      if (!e.cert && !e.flight && now >= e.retry_at) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  // What the client-hello callback does with a name (already normalised).
  struct Choice {
    std::shared_ptr<const CertifiedKey> cert;  // serve this
    std::shared_ptr<Flight> wait;              // or park until this order ends
    std::optional<base::Error> error;          // or fail
    bool refused_name = false;                 // the failure is about the name itself
  };

  // Tries the cheapest answer first: a valid certificate, the failure of the order already waited
  // for, a running order, the back-off, and only then a new order. waited is null on the first
  // pass. The host policy is asked on every handshake, outside the lock, so a stored certificate
  // is not served for a name it refuses.
  Choice Choose(const std::string& name, const std::shared_ptr<Flight>& waited) {
    if (auto allowed = options.host_policy(name); !allowed) {
      return {.error = allowed.error(), .refused_name = true};
    }
    std::lock_guard lock(mu);
    const base::Time now = Now();
    auto it = entries.find(name);
    // An expired certificate counts as none, so the handshake goes on to wait for an order.
    if (it != entries.end() && it->second.cert && now < it->second.cert->not_after()) {
      Entry& entry = it->second;
      // Renewal runs behind the scenes while the current certificate serves on.
      if (DueForRenewal(*entry.cert, now) && !entry.flight && now >= entry.retry_at) {
        (void)StartLocked(name, entry);
      }
      // The handshake gets its own reference, so Run may replace the entry's certificate
      // meanwhile.
      return {.cert = entry.cert};
    }
    // A handshake that waited for an order and still finds no certificate reports that order's
    // failure rather than starting another.
    if (waited) {
      std::lock_guard flight_lock(waited->mu);
      if (waited->done) {
        // The fallback covers an order that succeeded but left nothing to serve, such as a
        // certificate already expired by the manager's clock.
        return {.error =
                    waited->error.value_or(base::Error::New("acme: no certificate for " + name))};
      }
    }
    if (it != entries.end()) {
      Entry& entry = it->second;
      if (entry.flight) return {.wait = entry.flight};
      if (now < entry.retry_at) {
        return {.error = base::Error::Prefix(
                    "acme: not ordering for " + name + " again before " +
                        base::FormatRFC3339(entry.retry_at),
                    entry.last_error.value_or(base::Error::New("earlier order failed")))};
      }
    } else {
      // Only a name without an entry makes the map grow, so only here is its size checked; known
      // names may still order when it is full.
      PruneLocked(now);
      if (entries.size() >= kMaxEntries) {
        return {.error = base::Error::New("acme: too many names waiting for certificates")};
      }
    }
    // Comes after the checks for a running order and for back-off, so handshakes that end there
    // use up none of the shared budget. Renewals go to StartLocked directly and skip it.
    if (!TakeNewOrderLocked(now)) {
      return {.error = base::Error::New("acme: too many new certificate orders; none for " + name +
                                        " now")};
    }
    Entry& entry = entries[name];
    auto flight = StartLocked(name, entry);
    if (!flight) {
      // Removes the entry just created for a new name, so that refused names do not fill the map.
      // One with a certificate or earlier failures is kept, since its back-off must not be
      // forgotten.
      if (!entry.cert && !entry.flight && entry.failures == 0) entries.erase(name);
      return {.error = flight.error()};
    }
    return {.wait = *flight};
  }

  std::shared_ptr<const CertifiedKey> Challenge(const std::string& name) const {
    std::lock_guard lock(mu);
    auto it = challenges.find(name);
    return it == challenges.end() ? nullptr : it->second;
  }

  // Runs once for each pass of a handshake. After a wait it starts again from the top and parses
  // the hello anew; only the flight stored on the connection tells the second pass from the first.
  static int OnClientHello(SSL* ssl, int* alert, void* arg) {
    auto* core = static_cast<Core*>(arg);
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    std::optional<std::vector<std::string>> alpn;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                  &len) == 1) {
      alpn = ParseAlpnExtension(std::string_view(reinterpret_cast<const char*>(data), len));
    }
    std::optional<std::string> sni;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1) {
      sni = ParseServerNameExtension(std::string_view(reinterpret_cast<const char*>(data), len));
    }
    // Without a server name there is nothing to choose a certificate by, and the context has none
    // of its own.
    if (!sni) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    auto name = NormalizeServerName(*sni);
    if (!name) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // A CA checking a challenge offers nothing but the challenge protocol.
    if (alpn && alpn->size() == 1 && (*alpn)[0] == kChallengeAlpn) {
      // Both outcomes return here, so a challenge handshake never reaches Choose and cannot start
      // or wait for an order. A client offering other protocols as well is treated as an ordinary
      // one.
      auto cert = core->Challenge(*name);
      if (cert && cert->Serve(ssl)) return SSL_CLIENT_HELLO_SUCCESS;
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    auto* waited = static_cast<std::shared_ptr<Flight>*>(SSL_get_ex_data(ssl, WaitedIndex()));
    Choice choice = core->Choose(*name, waited != nullptr ? *waited : nullptr);
    if (choice.cert) {
      if (choice.cert->Serve(ssl)) return SSL_CLIENT_HELLO_SUCCESS;
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    if (choice.wait) {
      if (waited == nullptr) {
        // Belongs to the connection from here on and is deleted by the callback registered in
        // WaitedIndex. A later wait on the same connection reuses it.
        waited = new std::shared_ptr<Flight>();
        SSL_set_ex_data(ssl, WaitedIndex(), waited);
      }
      *waited = choice.wait;
      // The lambda holds its own reference to the flight, which Run lets go of when the order
      // ends. The retry result makes OpenSSL pause and call this callback again when the handshake
      // is continued.
      net::SuspendHandshake(ssl, [flight = choice.wait] { return Flight::Wait(flight); });
      return SSL_CLIENT_HELLO_RETRY;
    }
    *alert = choice.refused_name ? SSL_AD_UNRECOGNIZED_NAME : SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }

  // The order matters: once stopped is set no order can be queued, cancel then cuts short those
  // under way, and join waits until every queued Run has finished its flight, which releases the
  // parked handshakes. Certificates in memory can still be served afterwards.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cancel();
    pool.join();
  }
};

namespace {

// What a TLS context made or touched by a manager holds: the manager's state, so that a
// handshake never outlives it, and the protocols in the server's order.
struct ContextData {
  // The client-hello callback gets only a plain pointer to Core; this reference keeps that pointer
  // valid as long as the context exists.
  std::shared_ptr<Manager::Core> core;
  // Read by SelectAlpn. Stays empty for a context that only went through Install.
  std::vector<std::string> alpn;
};

int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<ContextData*>(ptr);
      });
  return index;
}

// Finds or creates the context's data. The object stays at one address until the context is freed,
// so NewServerContext can hand that address to OpenSSL as a callback argument.
ContextData& DataOf(SSL_CTX* ctx, const std::shared_ptr<Manager::Core>& core) {
  auto* data = static_cast<ContextData*>(SSL_CTX_get_ex_data(ctx, ContextIndex()));
  if (data == nullptr) {
    data = new ContextData();
    SSL_CTX_set_ex_data(ctx, ContextIndex(), data);
  }
  data->core = core;
  return *data;
}

// The client's list is a run of names, each after a length byte. For "h2" and "http/1.1" inlen is
// 12: the first length, 2, sits at 0, the second, 8, at 3, and i ends at 12.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* data = static_cast<const ContextData*>(arg);
  std::vector<std::string_view> offered;
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    // An empty name or one running past the end stops the selection, and the handshake goes on
    // with no protocol agreed. As i is below inlen, the subtraction cannot wrap.
    if (n == 0 || n > inlen - i - 1) return SSL_TLSEXT_ERR_NOACK;
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
    i += 1 + n;
  }
  // The outer loop runs over the server's list, so its order decides and not the client's. The
  // result points into the client's own buffer, which OpenSSL permits.
  for (const auto& want : data->alpn) {
    for (std::string_view o : offered) {
      if (o == want) {
        *out = reinterpret_cast<const unsigned char*>(o.data());
        *outlen = static_cast<unsigned char>(o.size());
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Checks the options before touching the disk. The renewal thread starts only in the constructor,
// the last step, so a failure on the way leaves no thread to stop.
base::Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (!options.host_policy) return base::Fail("acme: a host policy is required");
  if (!options.directory_url.starts_with("https://") &&
      !(options.allow_http && options.directory_url.starts_with("http://"))) {
    return base::Fail("acme: the directory URL must be https: " + options.directory_url);
  }
  if (!options.ca_file.empty() && access(options.ca_file.c_str(), R_OK) != 0) {
    return base::Fail("acme: cannot read the CA file " + options.ca_file);
  }
  std::string root = options.storage_dir;
  if (root.empty()) {
    auto dir = DefaultStorageDir();
    if (!dir) return base::Fail(base::Error::Prefix("acme", dir.error()));
    root = *dir;
  }
  // The parent is made private as well: it holds every CA's keys.
  if (auto r = Storage::Open(root); !r) return base::Fail(r.error());
  auto storage = Storage::Open(root + "/" + StorageNameForDirectory(options.directory_url));
  if (!storage) return base::Fail(storage.error());

  auto stored_key = storage->Read(kAccountKeyFile);
  if (!stored_key) return base::Fail(stored_key.error());
  // A placeholder; both branches below replace it or return.
  base::Result<EcKey> key = base::Fail("unset");
  // A key that is present but unreadable ends the start, because the CA ties the account to its
  // key and a new one would mean another account.
  if (*stored_key) {
    key = EcKey::FromPem(**stored_key);
    if (!key) {
      return base::Fail(base::Error::Prefix(
          "acme: account key " + storage->dir() + "/" + kAccountKeyFile, key.error()));
    }
  } else {
    key = EcKey::Generate();
    if (!key) return base::Fail(key.error());
    auto pem = key->ToPem();
    if (!pem) return base::Fail(pem.error());
    // A key that cannot be saved is an error too, as the next start would otherwise make a
    // different one.
    if (auto w = storage->Write(kAccountKeyFile, *pem); !w) return base::Fail(w.error());
  }

  auto core = std::make_shared<Core>(std::move(options), std::move(*storage), std::move(*key),
                                     base::Context::Background().WithCancel());
  core->LoadStored();
  return std::unique_ptr<Manager>(new Manager(std::move(core)));
}

Manager::Manager(std::shared_ptr<Core> core) : core_(std::move(core)) {
  // Started in the body, when all members the loop uses have been initialised.
  renewer_ = std::thread([this] { RenewLoop(); });
}

Manager::~Manager() {
  {
    // Setting the flag under the lock keeps the renewal thread from missing the wake-up between
    // testing it and going to sleep.
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Joined before Core stops, so that no renewal pass is running during the shutdown of the pool.
  renewer_.join();
  core_->Stop();
}

// Looks once right at the start, so stored certificates already due do not wait a whole interval.
// The lock is released during the pass, and the predicate ends the wait at once if stopping was
// set meanwhile.
void Manager::RenewLoop() {
  std::unique_lock lock(stop_mu_);
  while (!stopping_) {
    lock.unlock();
    RenewDue();
    lock.lock();
    stop_cv_.wait_for(lock, core_->options.renew_interval, [this] { return stopping_; });
  }
}

// StartLocked changes only the entry and queues work, so it can be called while iterating with mu
// held. A refused start is dropped: the next pass or handshake tries again.
void Manager::RenewDue() {
  std::lock_guard lock(core_->mu);
  const base::Time now = core_->Now();
  for (auto& [name, entry] : core_->entries) {
    if (entry.cert && !entry.flight && now >= entry.retry_at &&
        core_->DueForRenewal(*entry.cert, now)) {
      (void)core_->StartLocked(name, entry);
    }
  }
}

ManagerStats Manager::Stats() const {
  std::lock_guard lock(core_->mu);
  return core_->stats;
}

std::string Manager::StorageDir() const { return core_->storage.dir(); }

// The context takes its share of Core before OpenSSL gets the plain pointer.
void Manager::Install(SSL_CTX* ctx) {
  DataOf(ctx, core_);
  SSL_CTX_set_client_hello_cb(ctx, &Core::OnClientHello, core_.get());
}

base::Result<std::shared_ptr<net::TlsContext>> Manager::NewServerContext(
    const std::vector<std::string>& alpn) {
  // SelectAlpn agrees only to listed protocols, so without this one the CA's challenge handshake
  // would end with none agreed.
  if (std::find(alpn.begin(), alpn.end(), kChallengeAlpn) == alpn.end()) {
    return base::Fail("acme: the protocols of the TLS server must include acme-tls/1");
  }
  for (const auto& p : alpn) {
    // ALPN gives the length of a name in a single byte and does not allow zero.
    if (p.empty() || p.size() > 255) return base::Fail("acme: invalid application protocol");
  }
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return base::Fail("acme: cannot make a TLS context");
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(
      raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  Install(raw);
  // The same object Install has just created. It is freed together with the context, so its
  // address stays valid for SelectAlpn.
  ContextData& data = DataOf(raw, core_);
  data.alpn = alpn;
  SSL_CTX_set_alpn_select_cb(raw, &SelectAlpn, &data);
  auto ctx = net::TlsContext::FromNative(raw);
  SSL_CTX_free(raw);
  return ctx;
}

// An unset or empty directory variable keeps the default URL. The other two are taken even when
// empty, which New reads as no extra CA file and the default storage directory.
ManagerOptions OptionsFromEnvironment(std::string base_domain, std::string email) {
  ManagerOptions options;
  if (auto url = base::Getenv("ZOLMER_ACME_DIRECTORY"); !url.empty()) options.directory_url = url;
  options.ca_file = base::Getenv("ZOLMER_ACME_CA_FILE");
  options.storage_dir = base::Getenv("ZOLMER_ACME_DIR");
  options.email = std::move(email);
  options.host_policy = AllowBaseDomain(std::move(base_domain));
  return options;
}

}  // namespace zolmer::acme
