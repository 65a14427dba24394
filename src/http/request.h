#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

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

  // Values that outer handlers attach for inner ones, keyed by the address of a key object.
  template <typename T>
  void SetValue(const void* key, T value) {
    values_[key] = std::make_shared<T>(std::move(value));
  }
  template <typename T>
  const T* Value(const void* key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

  // The request URI: path and query as sent.
  std::string RequestURI() const { return target; }

 private:
  std::map<const void*, std::shared_ptr<void>> values_;
};

}  // namespace zolmer::http
