#pragma once

#include <optional>
#include <string>

#include "http/request.h"

namespace zolmer::http {

struct Credentials {
  std::string user;
  std::string password;
};

// The user and password of an "Authorization: Basic ..." header ("basic" in any case), or nothing
// when the header is missing or malformed.
std::optional<Credentials> BasicAuth(const Request& r);

}  // namespace zolmer::http
