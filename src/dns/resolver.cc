/*
 * Turns host names into addresses or canonical names by running c-ares on the calling thread. A
 * lookup that needs DNS checks the name, opens its own Channel, starts a query whose callback
 * fills a local Out, and blocks in Channel::Wait until the callback sets done or the context ends.
 * LookupIP leaves the whole job to ares_getaddrinfo, while LookupCNAME repeats CNAME queries, each
 * on a new channel, until the chain stops. LookupError turns c-ares statuses into errors and ties
 * a missing name to kNotFound.
 */
#include "dns/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/strings.h"

namespace zolmer::dns {

const base::Error kNotFound = base::Error::New("no such host");

namespace {

// Bounds two loops in LookupCNAME, the queries sent and the hops followed inside one answer, so a
// chain that loops back on itself still ends.
constexpr int kMaxCNAMELinks = 8;
// Length as text without a trailing dot; CheckName allows one byte more so that a full-length name
// may carry its dot.
constexpr std::size_t kMaxNameBytes = 253;
constexpr int kTypeCNAME = 5;
constexpr int kClassIN = 1;

// One spelling for map keys: "Web.Example.Test." and "web.example.test" both give
// "web.example.test".
std::string Canonical(std::string_view name) {
  std::string out = base::ToLowerASCII(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// One c-ares channel for one lookup, so lookups share nothing and need no lock.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }

  // Must succeed before get() or Wait() is used. If the server list is refused, the channel
  // already exists and the destructor frees it.
  base::Result<void> Open(const ResolverOptions& options) {
    // ares_library_init is not thread-safe, so it runs once, and its status is kept so that later
    // calls report the same failure.
    static std::once_flag once;
    static int init_status = ARES_SUCCESS;
    std::call_once(once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (init_status != ARES_SUCCESS) {
      return base::Fail(std::string("dns: ") + ares_strerror(init_status));
    }
    ares_options opts{};
    int mask = 0;
    // Both settings have a floor of 1: a try_timeout that truncates to 0 ms becomes 1 ms, and
    // tries of 0 becomes 1.
    opts.timeout = static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(options.try_timeout).count()));
    mask |= ARES_OPT_TIMEOUTMS;
    opts.tries = std::max(1, options.tries);
    mask |= ARES_OPT_TRIES;
    // Declared outside the if because opts.lookups points at it until ares_init_options has run.
    char lookups[] = "b";
    if (!options.servers.empty()) {
      // Explicit servers: DNS only, no hosts file and no search domains.
      opts.lookups = lookups;
      mask |= ARES_OPT_LOOKUPS;
      opts.domains = nullptr;
      opts.ndomains = 0;
      mask |= ARES_OPT_DOMAINS;
      opts.flags = ARES_FLAG_NOSEARCH;
      mask |= ARES_OPT_FLAGS;
    }
    if (int rc = ares_init_options(&ch_, &opts, mask); rc != ARES_SUCCESS) {
      ch_ = nullptr;
      return base::Fail(std::string("dns: ") + ares_strerror(rc));
    }
    if (!options.servers.empty()) {
      std::string csv;
      for (const auto& s : options.servers) {
        if (!csv.empty()) csv += ',';
        csv += s;
      }
      if (int rc = ares_set_servers_ports_csv(ch_, csv.c_str()); rc != ARES_SUCCESS) {
        return base::Fail("dns: bad server list " + csv + ": " + ares_strerror(rc));
      }
    }
    return {};
  }

  ares_channel get() const { return ch_; }

  // Drives the channel until *done, the context ends (the lookup is then cancelled and the
  // context's error returned) or polling fails.
  base::Result<void> Wait(const base::Context& ctx, const bool& done) {
    struct Fd {
      int fd;
      ~Fd() {
        if (fd >= 0) close(fd);
      }
    } wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Every failing return cancels first. The pending callback points at the caller's Out, which
    // is declared after the Channel and so dies before it; cancelling runs the callback now, while
    // Out still exists, instead of later from ares_destroy.
    if (wake.fd < 0) {
      ares_cancel(ch_);
      return base::Fail(std::string("dns: eventfd: ") + std::strerror(errno));
    }
    // Declared after the descriptor, so it is gone before the descriptor closes.
    std::stop_callback on_cancel(ctx.StopToken(), [fd = wake.fd] {
      // May run on the thread that cancels, so it touches only the descriptor and never the
      // channel. The write makes poll return.
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(fd, &one, sizeof one);
    });
    // The flag may be set before the first round, since c-ares can run the callback inside the
    // call that starts the query.
    while (!done) {
      if (auto err = ctx.Err()) {
        ares_cancel(ch_);  // runs the callbacks with ARES_ECANCELLED
        return base::Fail(*err);
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
      }
      // Kept last, so the loop over the results can stop one short and not hand this descriptor to
      // c-ares.
      fds.push_back(pollfd{wake.fd, POLLIN, 0});

      // One round waits a second at most, or less when the deadline is nearer: 300 ms left gives
      // {0, 300000}. A deadline already past gives zero, so poll returns at once and the next
      // round asks ctx.Err() again.
      timeval max_tv{1, 0};
      if (auto deadline = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = {};
        if (left < std::chrono::seconds(1)) {
          max_tv.tv_sec = 0;
          max_tv.tv_usec = static_cast<suseconds_t>(left.count());
        }
      }
      timeval tv{};
      timeval* t = ares_timeout(ch_, &max_tv, &tv);
      // Rounds up to whole milliseconds: 1500 us gives (1500 + 999) / 1000 = 2. Rounding down
      // would wake poll before the time-out is due and make the loop spin.
      const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
      const int n = poll(fds.data(), fds.size(), ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Copied before ares_cancel, which may change errno.
        const std::string why = std::strerror(errno);
        ares_cancel(ch_);
        return base::Fail("dns: poll: " + why);
      }
      bool any = false;
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        const short re = fds[i].revents;
        if (re == 0) continue;
        any = true;
        // Errors and hang-ups are passed as readable, so that c-ares reads the socket and finds
        // the failure itself.
        ares_process_fd(ch_, (re & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                        (re & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
      }
      if (!any) ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    }
    return {};
  }

 private:
  ares_channel ch_ = nullptr;
};

// Only the first three statuses wrap kNotFound, so Is(kNotFound) separates a missing name from a
// server that failed or timed out.
base::Error LookupError(std::string_view host, int status) {
  const std::string prefix = "lookup " + std::string(host) + ": ";
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return base::Error::Wrap(prefix + kNotFound.message(), kNotFound);
    case ARES_ETIMEOUT:
      return base::Error::New(prefix + "i/o timeout");
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return base::Error::New(prefix + "server misbehaving");
    default:
      return base::Error::New(prefix + ares_strerror(status));
  }
}

// Refuses, as not found, an empty name, one over 254 bytes, and one with a NUL, where c_str()
// would end the name early. LookupCNAME relies on the empty case when it calls back() on its copy.
base::Result<void> CheckName(std::string_view host) {
  if (host.empty() || host.size() > kMaxNameBytes + 1 ||
      host.find('\0') != std::string_view::npos) {
    return base::Fail(LookupError(host, ARES_ENONAME));
  }
  return {};
}

std::optional<base::IPAddr> FromSockaddr(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  } else {
    return std::nullopt;
  }
  auto ip = base::IPAddr::Parse(text);
  if (!ip) return std::nullopt;
  return *ip;
}

// The CNAME records in the answer section of a DNS message: owner (canonical) to target.
std::map<std::string, std::string> AnswerCNAMEs(const unsigned char* buf, int len) {
  std::map<std::string, std::string> out;
  if (buf == nullptr || len < 12) return out;
  auto u16 = [buf](int at) { return static_cast<int>(buf[at] << 8 | buf[at + 1]); };
  const int qdcount = u16(4);
  const int ancount = u16(6);
  int at = 12;
  // Returns the bytes the name takes up at pos, not its expanded length: a compressed name may be
  // a 2-byte pointer. Damaged or out-of-range names give -1.
  auto name_at = [&](int pos, std::string* name) -> int {
    char* s = nullptr;
    long enclen = 0;
    if (pos >= len || ares_expand_name(buf + pos, buf, len, &s, &enclen) != ARES_SUCCESS) {
      return -1;
    }
    if (name != nullptr) *name = s;
    ares_free_string(s);
    return static_cast<int>(enclen);
  };
  for (int i = 0; i < qdcount; ++i) {
    const int n = name_at(at, nullptr);
    // Type and class follow each question name, 4 bytes together. Here and below, a message cut
    // short yields the records read so far.
    if (n < 0 || at + n + 4 > len) return out;
    at += n + 4;
  }
  for (int i = 0; i < ancount; ++i) {
    std::string owner;
    const int n = name_at(at, &owner);
    // Ten fixed bytes follow the owner: type, class, a 4-byte TTL and, at offset 8, the data
    // length.
    if (n < 0 || at + n + 10 > len) return out;
    at += n;
    const int type = u16(at);
    const int klass = u16(at + 2);
    const int rdlen = u16(at + 8);
    at += 10;
    if (at + rdlen > len) return out;
    if (type == kTypeCNAME && klass == kClassIN) {
      std::string target;
      // The first record wins if an owner repeats. The target keeps its case, because LookupCNAME
      // returns it as spelled.
      if (name_at(at, &target) > 0) out.emplace(Canonical(owner), target);
    }
    at += rdlen;
  }
  return out;
}

}  // namespace

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {}

base::Result<std::vector<base::IPAddr>> Resolver::LookupIP(const base::Context& ctx,
                                                           std::string_view host) const {
  if (auto literal = base::IPAddr::Parse(host)) return std::vector<base::IPAddr>{*literal};
  if (auto ok = CheckName(host); !ok) return base::Fail(ok.error());
  Channel ch;
  if (auto ok = ch.Open(options_); !ok) return base::Fail(ok.error());

  struct Out {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<base::IPAddr> addrs;
  } out;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  const std::string name(host);
  ares_getaddrinfo(
      ch.get(), name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* o = static_cast<Out*>(arg);
        o->done = true;
        o->status = status;
        if (status == ARES_SUCCESS && res != nullptr) {
          for (auto* node = res->nodes; node != nullptr; node = node->ai_next) {
            auto ip = FromSockaddr(node->ai_addr);
            // A linear search instead of sorting, because the order c-ares chose must survive.
            if (ip && std::find(o->addrs.begin(), o->addrs.end(), *ip) == o->addrs.end()) {
              o->addrs.push_back(*ip);
            }
          }
        }
        if (res != nullptr) ares_freeaddrinfo(res);
      },
      &out);
  if (auto ok = ch.Wait(ctx, out.done); !ok) {
    // Wrapping keeps the context's error reachable through Is(), under a message that names the
    // host.
    return base::Fail(
        base::Error::Wrap("lookup " + name + ": " + ok.error().message(), ok.error()));
  }
  if (out.status != ARES_SUCCESS) return base::Fail(LookupError(host, out.status));
  if (out.addrs.empty()) return base::Fail(LookupError(host, ARES_ENODATA));
  return out.addrs;
}

base::Result<std::vector<std::string>> Resolver::LookupHost(const base::Context& ctx,
                                                            std::string_view host) const {
  auto ips = LookupIP(ctx, host);
  if (!ips) return base::Fail(ips.error());
  std::vector<std::string> out;
  out.reserve(ips->size());
  for (const auto& ip : *ips) out.push_back(ip.String());
  return out;
}

base::Result<std::string> Resolver::LookupCNAME(const base::Context& ctx,
                                                std::string_view host) const {
  // With deep -> www -> web and one link per answer, the first query moves current to www, the
  // second to web, and the third reports no CNAME, so web is returned. A missing name is an error
  // only on the first query; later it is the end of a dangling chain.
  if (auto ok = CheckName(host); !ok) return base::Fail(ok.error());
  std::string current(host);
  if (current.back() == '.') current.pop_back();
  for (int link = 0; link <= kMaxCNAMELinks; ++link) {
    Channel ch;
    if (auto ok = ch.Open(options_); !ok) return base::Fail(ok.error());
    struct Out {
      bool done = false;
      int status = ARES_SUCCESS;
      std::map<std::string, std::string> cnames;
    } out;
    ares_query(
        ch.get(), current.c_str(), kClassIN, kTypeCNAME,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto* o = static_cast<Out*>(arg);
          o->done = true;
          o->status = status;
          if (status == ARES_SUCCESS) o->cnames = AnswerCNAMEs(abuf, alen);
        },
        &out);
    if (auto ok = ch.Wait(ctx, out.done); !ok) {
      return base::Fail(base::Error::Wrap(
          "lookup " + std::string(host) + ": " + ok.error().message(), ok.error()));
    }
    if (out.status == ARES_ENODATA) return current;  // the name exists without a CNAME
    if (out.status == ARES_ENOTFOUND && link > 0) return current;  // a link to nowhere
    if (out.status != ARES_SUCCESS) return base::Fail(LookupError(host, out.status));
    // Follow whatever part of the chain this answer carries, then ask again from its end.
    bool moved = false;
    // An answer holding a -> b and b -> c moves current from a to c without another query.
    for (int i = 0; i < kMaxCNAMELinks; ++i) {
      auto it = out.cnames.find(Canonical(current));
      if (it == out.cnames.end()) break;
      current = it->second;
      if (!current.empty() && current.back() == '.') current.pop_back();
      moved = true;
    }
    if (!moved) return current;
  }
  // Reached when the ninth query, link 8, still moved to a new name.
  return base::Fail("lookup " + std::string(host) + ": too many CNAME links");
}

}  // namespace zolmer::dns
