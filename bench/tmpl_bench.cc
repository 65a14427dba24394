// Cost of rendering a console page: a layout with navigation, a table of tunnels with the page
// functions, links and attributes that need URL and attribute escaping, and a script block with
// JSON literals. Reports bytes of HTML rendered per second.
#include <benchmark/benchmark.h>

#include <string>

#include "tmpl/funcs.h"
#include "tmpl/template.h"

namespace zolmer::tmpl {
namespace {

// "overview" is the entry template: it hands the whole page map to "nav" and one tunnel's map at a
// time to "row". Inside the range in "nav" the dot is a single entry's name, so the active page
// has to be reached through $.
constexpr std::string_view kLayout = R"(
{{define "nav"}}<nav>{{range .Nav}}<a href="/{{.}}"{{if eq . $.Active}} class="on"{{end}}>{{.}}</a>{{end}}</nav>{{end}}
{{define "row"}}<tr><td><a href="/tunnels/{{.Name}}" title="{{.Name}}">{{.Name}}</a></td>
<td><a href="{{.URL}}">{{host .URL}}</a></td><td>{{.Status}}</td><td>{{num .Requests}}</td>
<td>{{bytes .Traffic}}</td><td>{{ago .LastSeen}}</td><td>{{uptime .Since}}</td>
<td>{{pct .Errors .Requests}}%</td></tr>{{end}}
{{define "overview"}}<!doctype html><html><head><title>{{.Active}} · {{.Slug}}</title></head>
<body>{{template "nav" .}}<main><h1>{{.Email}}</h1>
{{if .Flash}}<p class="notice">{{.Flash}}</p>{{end}}
<form method="post" action="/logout"><input type="hidden" name="csrf_token" value="{{.CSRF}}"></form>
<table>{{range .Tunnels}}{{template "row" .}}{{else}}<tr><td>No tunnels yet</td></tr>{{end}}</table>
<p>{{.Stats.Online}} online of {{.MaxTunnels}} · {{bytes .MonthlyUsed}} of {{bytes .PlanBytes}}</p>
</main><script>const page = {{.Active}}; const csrf = {{.CSRF}}; const names = {{.Names}};</script>
</body></html>{{end}}
)";

// Every value follows from the row number and a fixed time, so a given tunnel count yields the
// same data on each run.
Value View(int tunnels) {
  const base::Time now = base::Time::Date(2026, 3, 7, 9, 5, 3);
  List rows, names;
  for (int i = 0; i < tunnels; ++i) {
    const std::string name = "svc" + std::to_string(i) + "-acme";
    names.push_back(name);
    // The formulas spread the rows over the formatting cases. Row 0 has zero requests and zero
    // errors, so pct meets a zero total; row 99 was seen 3663 seconds ago, just over an hour, and
    // its traffic of 97777777779 needs 64 bits.
    rows.push_back(Map{
        {"Name", name},
        {"URL", "https://" + name + ".example.com"},
        {"Status", i % 5 == 0 ? "down" : "live"},
        {"Requests", std::int64_t{1234567} * i},
        {"Traffic", std::int64_t{987654321} * i},
        {"Errors", std::int64_t{12} * i},
        {"LastSeen", now - std::chrono::seconds(37 * i)},
        {"Since", now - std::chrono::hours(3 * i)},
    });
  }
  // Online agrees with the rows when tunnels is a multiple of 5: for 10, rows 0 and 5 are down and
  // 10 - 10 / 5 gives 8. The Flash text contains markup, which gives the page a value with
  // characters special to HTML.
  return Map{
      {"Active", "overview"},
      {"Nav",
       List{"overview", "tunnels", "clients", "traffic", "access", "domains", "keys", "settings"}},
      {"Email", "owner+bench@acme.example"},
      {"Slug", "acme"},
      {"CSRF", "Qm9ndXMtY3NyZi10b2tlbi1mb3ItdGhlLWJlbmNobWFyaw"},
      {"Flash", "Key created <b>once</b>"},
      {"Tunnels", std::move(rows)},
      {"Names", std::move(names)},
      {"Stats", Map{{"Online", tunnels - tunnels / 5}}},
      {"MaxTunnels", 25},
      {"MonthlyUsed", std::int64_t{52} << 30},
      {"PlanBytes", std::int64_t{100} << 30},
  };
}

void BM_RenderOverview(benchmark::State& state) {
  // This must be the same instant as in View, or the ages shown by ago and uptime would no longer
  // match the row formulas.
  const base::Time now = base::Time::Date(2026, 3, 7, 9, 5, 3);
  const Source src{"layout", kLayout};
  auto set = Set::Parse(Mode::kHTML, PageFuncs([now] { return now; }), std::span(&src, 1));
  if (!set) {
    state.SkipWithError(set.error().message().c_str());
    return;
  }
  const Value view = View(static_cast<int>(state.range(0)));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string is reused between passes, so buffer growth weighs mainly on the first one.
    out.clear();
    auto r = (*set)->Execute("overview", view, out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // After the loop out still holds the last page, so this is the size of one page, while bytes is
  // the sum over all passes.
  state.counters["page_bytes"] = static_cast<double>(out.size());
}
// With 0 tunnels the table takes its else branch, the "No tunnels yet" row.
BENCHMARK(BM_RenderOverview)->Arg(0)->Arg(10)->Arg(100);

void BM_ParseSet(benchmark::State& state) {
  const Source src{"layout", kLayout};
  for (auto _ : state) {
    // PageFuncs is called inside the loop, so building the function table counts towards the
    // measured time.
    auto set = Set::Parse(Mode::kHTML, PageFuncs([] { return base::Time(); }), std::span(&src, 1));
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_ParseSet);

}  // namespace
}  // namespace zolmer::tmpl

BENCHMARK_MAIN();
