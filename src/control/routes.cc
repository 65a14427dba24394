// The route table and its wrappers: method allow-lists, the session guard and step-up.
#include "control/routes.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/strings.h"
#include "base/url.h"
#include "control/rules.h"
#include "net/blocking.h"

namespace zolmer::control {
namespace {

// Sends a held-back response through a writer.
net::Task<void> Send(const Response& resp, http::ResponseWriter& w) {
  // A header the handler set replaces the one the pipeline set under that name.
  std::set<std::string> replaced;
  // Names are compared in lower case. The first field under a name removes what the pipeline set,
  // and later fields under that name are added beside it. Two Set-Cookie fields from a handler
  // both go out, while a pipeline field with that name does not.
  for (const auto& f : resp.header().fields()) {
    std::string key = base::ToLowerASCII(f.name);
    if (replaced.insert(key).second) w.header().Del(f.name);
    w.header().Add(f.name, f.value);
  }
  w.WriteHeader(resp.status());
  if (!resp.body().empty()) (void)co_await w.Write(resp.body());
}

// Copies the names into owned strings, since the initializer list's array does not outlive the
// registration call. Duplicates collapse: {"post", "GET", "POST"} gives {"GET", "POST"}.
std::vector<std::string> MethodSet(std::initializer_list<std::string_view> methods) {
  std::set<std::string> set;  // sorted in byte order
  for (auto m : methods) {
    std::string up(m);
    for (char& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    set.insert(up);
  }
  return {set.begin(), set.end()};
}

bool Admits(const std::vector<std::string>& set, std::string_view method) {
  return std::find(set.begin(), set.end(), method) != set.end();
}

std::string AllowHeader(const std::vector<std::string>& set) {
  std::string out;
  for (const auto& m : set) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

// The status must be set before the text, because Write on a fresh response would fix it at 200.
// On a response that already has a status, that status stays and the text is appended to the
// existing body.
void Error(Response& w, std::string_view text, int status) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void Redirect(Response& w, std::string_view location, int status) {
  w.header().Set("Location", location);
  w.WriteHeader(status);
}

// The duplicate check comes first, so a refused pattern changes neither table. The lambda takes
// its own copy of the handler before the original is moved into sync_, and pattern is moved last
// because the multiplexer call still needs it.
void Routes::Handle(std::string pattern, PlainHandler handler, Waits waits) {
  if (sync_.contains(pattern))
    throw std::invalid_argument("control: route registered twice: " + pattern);
  // The multiplexer gets an adapter so that it can also serve the route on its own.
  mux_.Handle(pattern, [handler](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    Response resp;
    co_await net::Blocking([&] { handler(resp, r); });
    co_await Send(resp, w);
  });
  sync_.emplace(std::move(pattern), SyncRoute{std::move(handler), waits});
}

void Routes::HandleStream(std::string pattern, http::Handler handler) {
  mux_.Handle(std::move(pattern), std::move(handler));
}

// Both tables must be keyed by the same pattern text: the multiplexer picks the pattern and sync_
// is searched for exactly that string. Streaming patterns are not entered in sync_, so they come
// back as null.
const SyncRoute* Routes::FindSync(const http::Request& r) const {
  const std::string* pattern = mux_.Pattern(r);
  if (pattern == nullptr) return nullptr;
  auto it = sync_.find(*pattern);
  return it == sync_.end() ? nullptr : &it->second;
}

net::Task<void> Routes::Serve(http::Request& r, http::ResponseWriter& w) const {
  return mux_.Serve(r, w);
}

PlainHandler AllowMethods(PlainHandler next, std::initializer_list<std::string_view> methods) {
  return [next = std::move(next), set = MethodSet(methods)](Response& w, http::Request& r) {
    if (!Admits(set, r.method)) {
      w.header().Set("Allow", AllowHeader(set));
      Error(w, "method not allowed", 405);
      return;
    }
    next(w, r);
  };
}

http::Handler AllowMethodsStream(http::Handler next,
                                 std::initializer_list<std::string_view> methods) {
  return [next = std::move(next), set = MethodSet(methods)](
             http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    if (!Admits(set, r.method)) {
      w.header().Set("Allow", AllowHeader(set));
      co_await http::Error(w, "method not allowed", 405);
      co_return;
    }
    co_await next(r, w);
  };
}

// next receives a reference to a local of this lambda, so it may use the account during the call
// but must not keep the reference afterwards.
PlainHandler Server::Guard(AccountHandler next) {
  return [this, next = std::move(next)](Response& w, http::Request& r) {
    auto account = Current(r);
    if (!account) {
      Redirect(w, "/login", 303);
      return;
    }
    next(w, r, *account);
  };
}

// Expects an account already resolved, so it belongs inside Guard. Safe methods pass without a
// fresh step-up; other methods need StepUpFresh.
AccountHandler Server::WithStepUp(AccountHandler next) {
  return [this, next = std::move(next)](Response& w, http::Request& r, const account::Account& a) {
    if (IsSafeMethod(r.method) || StepUpFresh(r)) {
      next(w, r, a);
      return;
    }
    if (WantsJSON(r)) {
      Error(w, "recent authentication required", 401);
      return;
    }
    // Escaping keeps a "&" or "?" in the return path inside the next parameter. The 303 makes the
    // browser fetch the page with GET, so the refused form is not sent again.
    Redirect(w, "/reauth?next=" + base::QueryEscape(StepUpReturnPath(r.path)), 303);
  };
}

}  // namespace zolmer::control
