/*
 * Answers DNS questions over loopback UDP from a table that tests fill in. The constructor binds a
 * socket and starts a thread in Serve, which passes each datagram to Answer and sends back the
 * bytes it builds. The table, the failing names and the question counts are shared between that
 * thread and the test, so both sides take mu_. An eventfd wakes the thread when the destructor
 * wants it to stop.
 */
#include "dns/testing/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace zolmer::dns::testing {
namespace {

constexpr int kA = 1, kCNAME = 5, kAAAA = 28;

// Every read and write of the three containers goes through this key, which is what makes matching
// ignore case and a final dot.
std::string Key(std::string_view name) {
  std::string out;
  for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Network byte order, high byte first: 300 is written as 0x01 0x2c.
void Put16(std::string& out, int v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// Writes each label after its length, then a zero: "a.bc" becomes 1 a 2 b c 0. A trailing dot adds
// no empty label, because start has then reached the end.
void PutName(std::string& out, std::string_view name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  out += '\0';
}

// rdata must already be in wire form; for a CNAME that means a name written by PutName.
void PutRecord(std::string& out, std::string_view owner, int type, std::string_view rdata) {
  PutName(out, owner);
  Put16(out, type);
  Put16(out, 1);                // IN
  out.append("\0\0\0\x3c", 4);  // TTL 60
  Put16(out, static_cast<int>(rdata.size()));
  out.append(rdata);
}

}  // namespace

StubServer::StubServer() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("dns stub: cannot bind");
  }
  // Port 0 let the system pick a free port; this reads back which one.
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Serve uses both descriptors at once.
  thread_ = std::thread([this] { Serve(); });
}

StubServer::~StubServer() {
  // Wake, join, then close: closing first would leave the thread polling descriptors that are
  // gone.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  thread_.join();
  close(fd_);
  close(wake_);
}

std::string StubServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void StubServer::AddA(std::string_view name, std::string_view ipv4) {
  std::array<std::uint8_t, 4> b{};
  if (inet_pton(AF_INET, std::string(ipv4).c_str(), b.data()) != 1) {
    throw std::invalid_argument("dns stub: bad IPv4 address");
  }
  std::lock_guard lock(mu_);
  records_[Key(name)].a.push_back(b);
}

void StubServer::AddAAAA(std::string_view name, std::string_view ipv6) {
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, std::string(ipv6).c_str(), b.data()) != 1) {
    throw std::invalid_argument("dns stub: bad IPv6 address");
  }
  std::lock_guard lock(mu_);
  records_[Key(name)].aaaa.push_back(b);
}

void StubServer::AddCNAME(std::string_view name, std::string_view target) {
  std::lock_guard lock(mu_);
  // A second call replaces the target, and Answer prefers a CNAME to any addresses stored under
  // the same name.
  records_[Key(name)].cname = std::string(target);
}

void StubServer::Fail(std::string_view name) {
  std::lock_guard lock(mu_);
  // Answer looks here before the table, so a name with records can still be made to fail.
  failing_.insert(Key(name));
}

int StubServer::Questions(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = questions_.find(Key(name));
  return it == questions_.end() ? 0 : it->second;
}

void StubServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so shutdown wins over a waiting query.
    if (fds[1].revents != 0) return;
    char buf[1500];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::string reply = Answer(std::string_view(buf, static_cast<std::size_t>(n)));
    // A query that cannot be parsed gets no reply, and the client is left to time out.
    if (reply.empty()) continue;
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

std::string StubServer::Answer(std::string_view q) {
  if (q.size() < 12) return {};
  // The one question: labels without compression, then type and class.
  std::size_t at = 12;
  std::string qname;
  while (at < q.size() && q[at] != 0) {
    const std::size_t len = static_cast<unsigned char>(q[at]);
    // Lengths above 63 include compression pointers, which are refused. The second test keeps room
    // for at least the closing zero.
    if (len > 63 || at + 1 + len >= q.size()) return {};
    if (!qname.empty()) qname += '.';
    qname.append(q.substr(at + 1, len));
    at += 1 + len;
  }
  // The zero byte, type and class need 5 bytes. This also catches a name that ran to the end
  // without its zero.
  if (at + 5 > q.size()) return {};
  const std::string_view question = q.substr(12, at + 5 - 12);
  const int qtype =
      static_cast<unsigned char>(q[at + 1]) << 8 | static_cast<unsigned char>(q[at + 2]);

  // Held until the reply is built, since r below refers into the table.
  std::lock_guard lock(mu_);
  // Counted before the outcome is known, so failing and unknown names count too, as do repeated
  // questions.
  ++questions_[Key(qname)];
  std::string answers;
  int ancount = 0;
  int rcode = 0;
  if (failing_.contains(Key(qname))) {
    rcode = 2;  // SERVFAIL
  } else if (!records_.contains(Key(qname))) {
    rcode = 3;  // NXDOMAIN
  } else {
    std::string owner = qname;
    // The limit ends a cycle of CNAMEs. A target missing from the table stops the walk with the
    // links so far and rcode 0.
    for (int hop = 0; hop < 8; ++hop) {
      auto it = records_.find(Key(owner));
      if (it == records_.end()) break;
      const Records& r = it->second;
      if (!r.cname.empty()) {
        std::string rdata;
        PutName(rdata, r.cname);
        PutRecord(answers, owner, kCNAME, rdata);
        ++ancount;
        // A CNAME question gets one link only, so LookupCNAME has to ask again for each further
        // link.
        if (qtype == kCNAME) break;
        owner = r.cname;
        continue;
      }
      if (qtype == kA) {
        for (const auto& a : r.a) {
          PutRecord(answers, owner, kA,
                    std::string_view(reinterpret_cast<const char*>(a.data()), 4));
          ++ancount;
        }
      } else if (qtype == kAAAA) {
        for (const auto& a : r.aaaa) {
          PutRecord(answers, owner, kAAAA,
                    std::string_view(reinterpret_cast<const char*>(a.data()), 16));
          ++ancount;
        }
      }
      // A known name without records of the asked type ends here with no answers and rcode 0,
      // unlike an unknown name.
      break;
    }
  }
  std::string out;
  out.append(q.substr(0, 2));  // id
  const int rd = static_cast<unsigned char>(q[2]) & 0x01;
  // With recursion asked for, the byte is 0x85; for an unknown name the next one is 0x80 | 3 =
  // 0x83.
  out += static_cast<char>(0x84 | rd);     // QR, AA, RD as asked
  out += static_cast<char>(0x80 | rcode);  // RA
  Put16(out, 1);
  Put16(out, ancount);
  Put16(out, 0);
  Put16(out, 0);
  out.append(question);
  out.append(answers);
  return out;
}

}  // namespace zolmer::dns::testing
