/*
 * Builds two complete HTML pages as strings: one for a host whose service is not connected, one
 * for a paused workspace. Both embed the same style block and load no script, style sheet or
 * image, so a single response is enough to show them. Text from the caller goes through HTMLEscape
 * before it is joined to the markup, and nothing is kept between calls.
 */
#include "relay/pages.h"

#include "base/html.h"

namespace zolmer::relay {
namespace {

// The look shared by both pages: dark, an orange accent, a pulsing beacon.
constexpr std::string_view kStyle = R"(<style>
  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0b0d12; color: #e6e8ee;
         font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
  main { max-width: 34rem; padding: 2.5rem; text-align: center; }
  .beacon { width: 14px; height: 14px; margin: 0 auto 1.5rem; border-radius: 50%;
            background: #ff7a1a; box-shadow: 0 0 0 0 rgba(255, 122, 26, .7);
            animation: pulse 1.6s infinite; }
  .icon { font-size: 2.2rem; color: #ff7a1a; margin-bottom: 1rem; }
  @keyframes pulse { 0% { box-shadow: 0 0 0 0 rgba(255, 122, 26, .7); }
                     70% { box-shadow: 0 0 0 16px rgba(255, 122, 26, 0); }
                     100% { box-shadow: 0 0 0 0 rgba(255, 122, 26, 0); } }
  h1 { font-size: 1.6rem; margin: 0 0 .75rem; }
  p { color: #aab0bf; margin: .5rem 0; }
  .badge { display: inline-block; margin: 1rem 0; padding: .3rem .8rem; border-radius: 999px;
           border: 1px solid #2a2f3c; background: #141822; color: #ffb27a;
           font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: .9rem; }
  .queued { color: #ffb27a; }
  .hint { margin-top: 2rem; font-size: .9rem; }
  code { padding: .15rem .4rem; border-radius: 4px; background: #141822; color: #ff7a1a; }
  .button { display: inline-block; margin-top: 1.5rem; padding: .6rem 1.2rem; border-radius: 8px;
            background: #ff7a1a; color: #0b0d12; font-weight: 600; text-decoration: none; }
  footer { margin-top: 2.5rem; color: #5b6275; font-size: .8rem; letter-spacing: .08em; }
</style>)";

}  // namespace

// The host is escaped once and used twice, in the title and in the badge. The refresh tag makes
// the browser load the same address again every 5 seconds, which is how the visitor reaches the
// service once it is back, without any script.
std::string OfflinePage(std::string_view host, std::size_t queued) {
  const std::string h = base::HTMLEscape(host);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"refresh\" content=\"5\">\n<title>" +
      h + " \u2014 starting up</title>\n" + std::string(kStyle) +
      "\n</head>\n<body>\n<main>\n<div class=\"beacon\"></div>\n"
      "<h1>This service is offline</h1>\n"
      "<p>Nothing is answering here right now. This page checks again every few seconds and will "
      "load the service the moment it comes online.</p>\n<div class=\"badge\">" +
      h + "</div>\n";
  // With nothing queued the paragraph is left out. One gives "1 request queued", three give "3
  // requests queued".
  if (queued != 0) {
    page += "<p class=\"queued\">" + std::to_string(queued) + " request" +
            (queued != 1 ? "s" : "") +
            " queued \u2014 we'll deliver them the moment it reconnects.</p>\n";
  }
  page +=
      "<p class=\"hint\">Your tunnel? Bring it online with <code>zolmer 3000</code></p>\n"
      "<footer>zolmer</footer>\n</main>\n</body>\n</html>\n";
  return page;
}

// The reason is plain text: markup in it is shown as typed. Unlike the offline page this one has
// no refresh tag, so it stays until the visitor reloads it. The parameter base does not get in the
// way of the namespace of that name, since a name before :: is never looked up as a variable.
std::string BlockedPage(std::string_view reason, std::string_view base) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Workspace paused</title>\n" +
      std::string(kStyle) +
      "\n</head>\n<body>\n<main>\n<div class=\"icon\">&#9888;</div>\n"
      "<h1>This workspace is paused</h1>\n<p>" +
      base::HTMLEscape(reason) + "</p>\n";
  if (!base.empty()) {
    page += "<a class=\"button\" href=\"https://" + base::HTMLEscape(base) +
            "/billing\">Open dashboard</a>\n";
  }
  page += "<footer>zolmer</footer>\n</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace zolmer::relay
