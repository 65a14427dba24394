#include "net/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace zolmer::net {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

}  // namespace

Task<std::string> ReadAll(Stream& stream) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = co_await stream.ReadSome(buf);
    if (!n) {
      if (!n.error().Is(base::kEOF)) out += "<error: " + n.error().message() + ">";
      co_return out;
    }
    out.append(buf.data(), *n);
  }
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its output would only clutter the test log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
}

bool WaitForListener(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    std::error_code ec;
    if (end > start && std::filesystem::is_regular_file(candidate, ec) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::string WriteTempFile(const std::string& contents) {
  std::string path = (std::filesystem::temp_directory_path() / "zolmer-test-XXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("test file: mkstemp failed");
  bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(fd);
  if (!ok) throw std::runtime_error("test file: write failed");
  return path;
}

namespace {

// FreePort's stretch of ports, below the kernel's own; port ranges start in the stretch above.
constexpr int kFreeLow = 10000, kFreeCount = 10000, kRangeCount = 10000;

std::mt19937& Pick() {
  thread_local std::mt19937 pick(std::random_device{}());
  return pick;
}

// A TCP socket bound to the loopback port (0: one the kernel picks), or -1 when it cannot be.
int BindLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The lowest port the kernel hands out on its own, or 0 when that is unknown.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 0;
}

}  // namespace

bool ClaimPortAcrossProcesses(int port) {
  // One shared file, a byte of it per port. A record lock belongs to its process and ends with it
  // (however it ends), and a process may hold any number of them on one descriptor.
  static const int fd = [] {
    const auto path = std::filesystem::temp_directory_path() / "zolmer-test-ports.lock";
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }();
  if (fd < 0) return true;  // no shared file: the bind check alone decides
  struct flock claim {};
  claim.l_type = F_WRLCK;
  claim.l_whence = SEEK_SET;
  claim.l_start = port;
  claim.l_len = 1;
  return fcntl(fd, F_SETLK, &claim) == 0;
}

int FreePort() {
  // The kernel hands out the ports of its own range to every bind to port 0 and every outgoing
  // connection on the machine: one it picked for us and we let go is soon given to someone else
  // when many tests run at once. Ports below that range are only ever taken by number, so a free
  // one stays free until the program under test binds it. They are taken in turn from a random
  // start, so that this process does not get one twice, and each is claimed among the test
  // processes of the machine, so that no other gets it while this one lives.
  static std::atomic<unsigned> next{static_cast<unsigned>(Pick()())};
  static const bool below_kernel = EphemeralLow() >= kFreeLow + kFreeCount;
  if (below_kernel) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = kFreeLow + static_cast<int>(next.fetch_add(1) % kFreeCount);
      // Free now is not enough: another test process walking the stretch may have been handed
      // it a moment ago, for a program that has not bound it yet.
      if (!ClaimPortAcrossProcesses(port)) continue;
      if (const int fd = BindLoopback(port); fd >= 0) {
        close(fd);
        return port;
      }
    }
  }
  const int fd = BindLoopback(0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int PortRangeStart() {
  // Well below the top of the stretch: the range runs on from here.
  return kFreeLow + kFreeCount + static_cast<int>(Pick()() % (kRangeCount - 100));
}

TestCerts MakeTestCerts(const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ips) {
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "zolmer test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  Check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign CA");

  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, dns_names.empty() ? "server" : dns_names[0].c_str(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  AddExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, ca, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, ca, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExtension(cert, ca, NID_subject_alt_name, san);
  Check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "sign certificate");

  TestCerts out{CertPem(ca), CertPem(cert), KeyPem(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace zolmer::net
