/*
 * Renders the relay's tunnel list as JSON and as one HTML page, and wraps handlers in a basic-auth
 * check. The page text carries no tunnel data: its script polls the JSON route, which takes a new
 * listing from the registry on each request, and draws the table in the browser. The admin handler
 * checks no credentials itself; the gate does that for whatever handler it is given. The admin
 * handler holds the registry by reference, so the registry must outlive it.
 */
#include "relay/dashboard.h"

#include "base/encoding.h"
#include "base/html.h"
#include "base/json.h"
#include "base/time.h"
#include "http/basic_auth.h"
#include "relay/pages.h"

namespace zolmer::relay {
namespace {

// The text carries the zone offset, so the page's Date.parse finds the same instant whatever zone
// the browser is in.
std::string LocalTime(Clock::time_point t) {
  return base::FormatRFC3339NanoLocal(base::Time::FromSystem(t));
}

// The page: a dark single page; its script fetches api/tunnels relative to itself, so it works at
// "/" and below "/__zolmer/admin/".
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zolmer</title>
<style>
  :root { color-scheme: dark; --bg: #0b0d12; --panel: #12151d; --line: #232837; --text: #e6e8ee;
          --muted: #8a91a3; --accent: #ff7a1a; --live: #35d07f; --ready: #5aa9ff; --down: #ff5566; }
  * { box-sizing: border-box; }
  body { margin: 0; background: var(--bg); color: var(--text);
         font: 14px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
  header { display: flex; align-items: center; gap: 1.5rem; padding: 1.2rem 2rem;
           border-bottom: 1px solid var(--line); }
  header h1 { margin: 0; font-size: 1.1rem; letter-spacing: .06em; color: var(--accent); }
  .counter { color: var(--muted); } .counter b { color: var(--text); }
  .counter.bad b { color: var(--down); }
  main { padding: 1.5rem 2rem; }
  table { width: 100%; border-collapse: collapse; }
  th { text-align: left; font-weight: 500; color: var(--muted); padding: .5rem;
       border-bottom: 1px solid var(--line); }
  td { padding: .6rem .5rem; border-bottom: 1px solid var(--line); vertical-align: middle; }
  .badge { display: inline-block; min-width: 3.5rem; text-align: center; padding: .1rem .5rem;
           border-radius: 999px; font-size: .75rem; border: 1px solid currentColor; }
  .live { color: var(--live); } .ready { color: var(--ready); } .idle { color: var(--muted); }
  .down { color: var(--down); }
  a { color: var(--text); } .mono { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
  button { margin-left: .5rem; background: var(--panel); color: var(--muted); cursor: pointer;
           border: 1px solid var(--line); border-radius: 6px; padding: .1rem .5rem; font-size: .75rem; }
  .flash { animation: flash 1s; } @keyframes flash { from { color: var(--accent); } }
  .empty { text-align: center; padding: 4rem 1rem; color: var(--muted); }
  .empty h2 { color: var(--text); }
  code { background: var(--panel); padding: .2rem .5rem; border-radius: 6px; color: var(--accent); }
  footer { padding: 1rem 2rem; color: var(--muted); font-size: .8rem; }
</style>
</head>
)";

constexpr std::string_view kPageScript = R"(<script>
(function () {
  const base = document.body.dataset.base;
  const rows = document.getElementById("rows");
  const table = document.getElementById("table");
  const empty = document.getElementById("empty");
  let tunnels = [];
  const lastCount = {};

  function status(t) {
    if (t.healthy === false) return "down";
    if (t.lastActivity && Date.now() - Date.parse(t.lastActivity) < 45000) return "live";
    if (t.healthy === true) return "ready";
    return "idle";
  }
  function bytes(n) {
    const units = ["B", "KB", "MB", "GB", "TB", "PB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (n < 10 && i > 0 ? n.toFixed(1) : Math.round(n)) + " " + units[i];
  }
  function ago(iso) {
    if (!iso) return "\u2014";
    const s = Math.floor((Date.now() - Date.parse(iso)) / 1000);
    if (s < 2) return "now";
    if (s < 60) return s + "s";
    if (s < 3600) return Math.floor(s / 60) + "m";
    if (s < 86400) return Math.floor(s / 3600) + "h";
    return Math.floor(s / 86400) + "d";
  }
  function uptime(iso) {
    let s = Math.max(0, Math.floor((Date.now() - Date.parse(iso)) / 1000));
    const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600);
    const m = Math.floor(s % 3600 / 60), sec = s % 60;
    if (d > 0) return d + "d " + h + "h";
    if (h > 0) return h + "h " + m + "m";
    if (m > 0) return m + "m " + sec + "s";
    return sec + "s";
  }
  function copy(button, text) {
    const done = (label) => { button.textContent = label; setTimeout(() => button.textContent = "Copy", 1200); };
    navigator.clipboard.writeText(text).then(() => done("Copied"), () => done("Copy failed"));
  }
  function cell(tr, content, cls) {
    const td = document.createElement("td");
    if (cls) td.className = cls;
    if (content instanceof Node) td.appendChild(content); else td.textContent = content;
    tr.appendChild(td);
    return td;
  }
  function render() {
    const down = tunnels.filter((t) => status(t) === "down").length;
    document.getElementById("online").textContent = tunnels.length - down;
    const bad = document.getElementById("unreachable");
    bad.hidden = down === 0;
    document.getElementById("down").textContent = down;
    table.hidden = tunnels.length === 0;
    empty.hidden = tunnels.length !== 0;
    rows.textContent = "";
    for (const t of tunnels) {
      const tr = document.createElement("tr");
      const st = status(t);
      const badge = document.createElement("span");
      badge.className = "badge " + st;
      badge.textContent = st;
      cell(tr, badge);
      cell(tr, t.target.startsWith("127.0.0.1:") ? t.target.slice(9) : t.target, "mono");
      const url = "https://" + t.name + "." + base;
      const wrap = document.createElement("span");
      const link = document.createElement("a");
      link.href = url; link.target = "_blank"; link.rel = "noopener"; link.textContent = url;
      const button = document.createElement("button");
      button.textContent = "Copy";
      button.onclick = () => copy(button, url);
      wrap.append(link, button);
      cell(tr, wrap, "mono");
      const reqs = cell(tr, t.errors > 0 ? t.errors + " err" : String(t.requests));
      if (lastCount[t.name] !== undefined && t.requests > lastCount[t.name]) reqs.className = "flash";
      lastCount[t.name] = t.requests;
      cell(tr, bytes(t.bytesToService + t.bytesFromService));
      cell(tr, ago(t.lastActivity));
      cell(tr, uptime(t.since));
      rows.appendChild(tr);
    }
  }
  function load() {
    fetch("api/tunnels", { cache: "no-store" })
      .then((r) => r.ok ? r.json() : Promise.reject(r.status))
      .then((list) => { tunnels = list; render(); })
      .catch(() => {});
  }
  document.querySelectorAll("[data-copy]").forEach((b) => b.onclick = () => copy(b, b.dataset.copy));
  load();
  setInterval(load, 2500);
  setInterval(render, 1000);
})();
</script>
)";

}  // namespace

// The page's script reads these keys by name, so renaming one here means changing the script too.
std::string TunnelsJSON(const Registry& registry) {
  // Starting from an explicit array keeps the result an array when no tunnel is live; the script
  // calls filter and length on it.
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& t : registry.List()) {
    base::OrderedJson j;
    j["name"] = t.name;
    j["target"] = t.target;
    j["remote"] = t.remote;
    j["since"] = LocalTime(t.since);
    j["requests"] = t.requests;
    j["bytesToService"] = t.bytes_to_svc;
    j["bytesFromService"] = t.bytes_from_svc;
    j["errors"] = t.errors;
    // Left out until there has been activity; the script then shows a dash and does not count the
    // tunnel as live.
    if (t.last_activity) j["lastActivity"] = LocalTime(*t.last_activity);
    // Health has three states: true, false and absent. Writing false for an unknown result would
    // make the page show the tunnel as "down".
    if (t.healthy) j["healthy"] = *t.healthy;
    list.push_back(std::move(j));
  }
  return base::JsonEncode(list) + "\n";
}

// The ids written here are the ones the script looks up, so the two must change together. The
// table starts hidden and the "No services" notice visible, which is what a visitor sees until the
// first fetch succeeds.
std::string DashboardPage(std::string_view base) {
  // The base goes into an attribute and into text, so it is escaped once here and only the escaped
  // copy is used below.
  const std::string b = base::HTMLEscape(base);
  std::string page(kPageHead);
  page += "<body data-base=\"" + b +
          "\">\n<header>\n<h1>zolmer</h1>\n"
          "<span class=\"counter\"><b id=\"online\">0</b> online</span>\n"
          "<span class=\"counter bad\" id=\"unreachable\" hidden><b id=\"down\">0</b> "
          "unreachable</span>\n</header>\n<main>\n"
          "<table id=\"table\" hidden>\n<thead><tr><th>status</th><th>target</th><th>public "
          "address</th><th>requests</th><th>traffic</th><th>active</th><th>uptime</th></tr>"
          "</thead>\n<tbody id=\"rows\"></tbody>\n</table>\n"
          "<div class=\"empty\" id=\"empty\">\n<h2>No services online yet</h2>\n"
          "<p><code>zolmer up app=3000</code><button data-copy=\"zolmer up app=3000\">Copy"
          "</button></p>\n<p>Log in first: <code>zolmer login wss://" +
          b + " -token &lt;TOKEN&gt;</code></p>\n</div>\n</main>\n<footer>live \u00b7 *." + b +
          " \u00b7 <a href=\"api/tunnels\">JSON</a></footer>\n";
  // The script must follow the markup: it looks up its elements as soon as it runs and would find
  // null if it stood in the head.
  page += kPageScript;
  page += "</body>\n</html>\n";
  return page;
}

// Paths are compared whole, so under a mount prefix this handler must be given the path with the
// prefix already removed. The write results are dropped, since nothing is left to do for a
// response that could not be sent.
http::Handler AdminHandler(Registry& registry) {
  return [&registry](http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    if (r.path == "/api/tunnels") {
      w.header().Set("Content-Type", "application/json");
      (void)co_await w.Write(TunnelsJSON(registry));
      co_return;
    }
    // The script's relative fetch resolves against the browser's address, so the page needs its
    // trailing slash: from /__zolmer/admin/ it reaches /__zolmer/admin/api/tunnels, but from
    // /__zolmer/admin it would ask for /__zolmer/api/tunnels.
    if (r.path == "/") {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      (void)co_await w.Write(DashboardPage(registry.base()));
      co_return;
    }
    co_await http::NotFound(r, w);
  };
}

// The lambda owns the wrapped handler and both credentials. It is a coroutine that reads them
// through the lambda object, so the returned handler must stay alive until the tasks it started
// have finished.
http::Handler BasicAuthGate(http::Handler next, std::string user, std::string password) {
  return [next = std::move(next), user = std::move(user), password = std::move(password)](
             http::Request& r, http::ResponseWriter& w) -> net::Task<void> {
    auto creds = http::BasicAuth(r);
    // Both comparisons always run, so the answer's timing says nothing about which one failed.
    const bool user_ok = creds && base::ConstantTimeEqual(creds->user, user);
    // A request without credentials leaves both flags false and so takes the same 401 path as a
    // wrong password.
    const bool pass_ok = creds && base::ConstantTimeEqual(creds->password, password);
    if (!user_ok || !pass_ok) {
      // This header makes a browser ask for a login, and it has to be set before http::Error sends
      // the response.
      w.header().Set("WWW-Authenticate", "Basic realm=\"zolmer\"");
      co_await http::Error(w, "unauthorized", 401);
      co_return;
    }
    co_await next(r, w);
  };
}

}  // namespace zolmer::relay
