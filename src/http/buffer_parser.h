#pragma once

// Only the HTTP server and the reverse proxy parse with Beast: this header is theirs.

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <span>

namespace zolmer::http {

// A Beast parser that writes a message's body into the buffer given before each put, as much as
// fits (need_buffer: full), so that a body is copied once, straight to where its reader wants
// it. What becomes of the head is the business of the parser built on this one.
template <bool kIsRequest>
class BufferParser : public boost::beast::http::basic_parser<kIsRequest> {
 public:
  // Where the next put writes body bytes; what is left of it after the put.
  void SetBuffer(std::span<char> out) { out_ = out; }
  std::size_t room() const { return out_.size(); }

 protected:
  using error_code = boost::system::error_code;

 private:
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Take(boost::beast::string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), out_.size());
    if (n > 0) std::memcpy(out_.data(), body.data(), n);
    out_ = out_.subspan(n);
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  std::span<char> out_;
};

}  // namespace zolmer::http
