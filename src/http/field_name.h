#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

#include "http/header.h"

namespace zolmer::http {

// The name of a field the parser recognised, in the canonical form Header keeps names in, so a
// parsed head's names need not be canonicalised byte by byte; empty for a field it does not
// know. Include only where Beast is needed.
std::string_view CanonicalFieldName(boost::beast::http::field f);

// Adds a field the parser read to h: under the canonical name of a field it recognised, else
// as Header::Add makes a name canonical.
void AddField(Header& h, boost::beast::http::field f, boost::beast::string_view name,
              boost::beast::string_view value);

}  // namespace zolmer::http
