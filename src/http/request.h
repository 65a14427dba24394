#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/header.h"
#include "net/stream.h"

namespace zolmer::http {

// A request or response body, read as a stream; the end is base::kEOF.
class Body {
 public:
  virtual ~Body() = default;
  virtual net::Task<base::Result<std::size_t>> Read(std::span<char> buf) = 0;
};

// Reads a whole body, failing once it exceeds `limit` bytes.
net::Task<base::Result<std::string>> ReadAll(Body& body, std::size_t limit);

// The failure of ReadAll over its limit: "http: request body too large".
extern const base::Error kBodyTooLarge;

// One request as the server received it.
struct Request {
  std::string method;
  std::string target;     // the request target as sent ("/a%20b?x=1")
  std::string path;       // its path, percent-decoded ("/a b")
  std::string raw_path;   // its path as sent ("/a%20b")
  std::string raw_query;  // after "?", as sent
  std::string host;       // the Host header, or the authority of an absolute target
  int proto_minor = 1;    // HTTP/1.<minor>
  Header header;
  // The declared body length, or -1 when the body is chunked or runs until the connection ends.
  std::int64_t content_length = 0;
  bool chunked = false;
  std::string remote_addr;  // the peer as "ip:port"
  bool tls = false;
  std::string tls_server_name;
  Body* body = nullptr;  // never null while a handler runs

  // Values that outer handlers attach for inner ones, keyed by the address of a key object. A
  // copy of the request shares the values set so far; what either sets later is its own.
  template <typename T>
  void SetValue(const void* key, T value) {
    Slot(key) = std::make_shared<T>(std::move(value));
  }
  template <typename T>
  const T* Value(const void* key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return static_cast<const T*>(v.get());
    }
    return nullptr;
  }
  // The value under key to change in place, made (value-initialised) when there is none. One
  // still shared with a copy of the request is copied first, so the copy does not see the change.
  template <typename T>
  T& MutableValue(const void* key) {
    std::shared_ptr<void>& slot = Slot(key);
    if (slot == nullptr) {
      slot = std::make_shared<T>();
    } else if (slot.use_count() > 1) {
      slot = std::make_shared<T>(*static_cast<const T*>(slot.get()));
    }
    return *static_cast<T*>(slot.get());
  }

  // Makes this a request as new, for the connection's next one: the strings and lists keep
  // their room, so a connection's requests do not allocate them again.
  void Reset() {
    method.clear();
    target.clear();
    path.clear();
    raw_path.clear();
    raw_query.clear();
    host.clear();
    proto_minor = 1;
    header.clear();
    content_length = 0;
    chunked = false;
    remote_addr.clear();
    tls = false;
    tls_server_name.clear();
    body = nullptr;
    values_.clear();
  }

  // The request URI: path and query as sent.
  const std::string& RequestURI() const { return target; }

 private:
  // The slot of key, empty when new.
  std::shared_ptr<void>& Slot(const void* key) {
    for (auto& [k, v] : values_) {
      if (k == key) return v;
    }
    // A request carries a handful of values: a flat list, searched in order, with room for
    // them from the first.
    if (values_.empty()) values_.reserve(4);
    return values_.emplace_back(key, nullptr).second;
  }

  std::vector<std::pair<const void*, std::shared_ptr<void>>> values_;
};

}  // namespace zolmer::http
