#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolmer::relay {

// The relay's browser pages. Values are escaped for HTML.

// "This service is offline": reloads itself every 5 seconds; shows how many requests are queued.
std::string OfflinePage(std::string_view host, std::size_t queued);

// "This workspace is paused": the reason, and a link to the dashboard's billing page when the
// relay has a base domain.
std::string BlockedPage(std::string_view reason, std::string_view base);

}  // namespace zolmer::relay
