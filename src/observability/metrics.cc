/*
 * Keeps counters, gauges and histograms in memory and renders them for a metrics scraper.
 * Reporting code asks a Family for the series of its label values and updates the metric it gets
 * back; a lock is taken only when that series is not found. A scrape goes the other way:
 * Registry::Gather collects snapshots from the registered collectors and sorts them, and WriteText
 * or WriteOpenMetrics turns them into text. Series live as long as their family, since readers
 * walk the lists without a lock. Two more collectors read process and heap figures anew on each
 * scrape.
 */
#include "observability/metrics.h"

#include <dirent.h>
#include <fmt/core.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "base/utf8.h"

namespace zolmer::observability {

// The bounds must stay in ascending order, because Histogram::Observe finds its bucket by binary
// search.
const std::array<double, 11> kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                0.5,   1,    2.5,   5,    10};

// Threads take stripes in turn at their first call and keep them for life; after kStripes threads
// the numbers start again, so a stripe may be shared. Relaxed order is enough, as only a distinct
// ticket is needed.
std::size_t Counter::Stripe() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

// There is one count more than there are bounds, for +Inf. The bounds are held as a span, so they
// must outlive the histogram.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Touches just one slot and leaves the adding up to Read. With kLatencyBuckets, 0.01 equals the
// second bound and goes to slot 1, while 11 is above them all and goes to slot 11, +Inf.
void Histogram::Observe(double v) {
  // The first bound not below v; NaN lands in +Inf.
  std::size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  // Comparisons with NaN are false, so the search alone would put it in slot 0.
  if (std::isnan(v)) i = bounds_.size();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the counts per bucket into running totals: 2, 0, 3 become 2, 2, 5, the last being the
// number of observations. Counts and sum are loaded one after another, so a scrape beside an
// Observe may see its count without its value.
void Histogram::Read(std::vector<std::uint64_t>& cumulative, double& sum) const {
  cumulative.resize(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    cumulative[i] = total;
  }
  sum = sum_.load(std::memory_order_relaxed);
}

namespace {

// The hash picks the bucket and speeds up the comparison, but SameValues still compares the
// strings, so a collision costs time and does not merge two series.
std::size_t HashValues(std::span<const std::string_view> values) {
  std::size_t h = 1469598103934665603ull;
  for (std::string_view v : values) {
    for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;  // separator, so ("ab","") differs from ("a","b")
  }
  return h;
}

// The hash is compared first, as the cheapest test, before any string is looked at.
template <typename N>
bool SameValues(const N& node, std::size_t hash, std::span<const std::string_view> values) {
  if (node.hash != hash || node.values.size() != values.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (node.values[i] != values[i]) return false;
  }
  return true;
}

}  // namespace

// The bounds are copied into the family because its histograms point at them for as long as they
// live.
template <typename M>
Family<M>::Family(std::string name, std::string help, Labels constant,
                  std::vector<std::string> label_names, std::span<const double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      constant_(std::move(constant)),
      label_names_(std::move(label_names)),
      bounds_(bounds.begin(), bounds.end()) {
  std::sort(constant_.begin(), constant_.end());
}

// Takes no lock, so no thread may still report or scrape, and references handed out by With end
// here.
template <typename M>
Family<M>::~Family() {
  for (auto& head : heads_) {
    Node* n = head.load(std::memory_order_relaxed);
    while (n != nullptr) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
}

template <typename M>
M& Family<M>::With(std::initializer_list<std::string_view> values) {
  return With(std::span<const std::string_view>(values.begin(), values.size()));
}

// Looks for the series twice: first without a lock, which is enough for one already there, then
// under the mutex, as another thread may have added it in between. Nodes are put at the head of
// their list and stay until the destructor, so the returned reference is good for the life of the
// family.
template <typename M>
M& Family<M>::With(std::span<const std::string_view> values) {
  const std::size_t hash = HashValues(values);
  std::atomic<Node*>& head = heads_[hash % kBuckets];
  // Acquire pairs with the release store below: whoever sees a new head also sees its hash, values
  // and next pointer filled in.
  for (Node* n = head.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (SameValues(*n, hash, values)) return n->metric;
  }
  std::lock_guard lock(mu_);
  // Relaxed is enough here, since the mutex already orders this load after the stores of earlier
  // writers.
  Node* first = head.load(std::memory_order_relaxed);
  for (Node* n = first; n != nullptr; n = n->next) {
    if (SameValues(*n, hash, values)) return n->metric;
  }
  // A caller passing the wrong number of values gets the missing ones empty, extra ones dropped.
  std::vector<std::string> owned(label_names_.size());
  for (std::size_t i = 0; i < owned.size() && i < values.size(); ++i) {
    owned[i] = std::string(values[i]);
  }
  Node* node;
  if constexpr (std::is_same_v<M, Histogram>) {
    node = new Node(hash, std::move(owned), first, std::span<const double>(bounds_));
  } else {
    node = new Node(hash, std::move(owned), first);
  }
  // Published last, when the node is complete and linked to the old head; a reader without the
  // lock sees either the old list or the whole new one.
  head.store(node, std::memory_order_release);
  return node->metric;
}

// Copies each series into a sample, so that rendering needs nothing from the live nodes. No lock
// is taken: a series added during the walk may be missed until the next scrape. Samples come out
// in hash order, and Gather sorts them.
template <typename M>
void Family<M>::Collect(std::vector<FamilySnapshot>& out) const {
  FamilySnapshot f;
  f.name = name_;
  f.help = help_;
  if constexpr (std::is_same_v<M, Counter>) {
    f.type = MetricType::kCounter;
  } else if constexpr (std::is_same_v<M, Gauge>) {
    f.type = MetricType::kGauge;
  } else {
    f.type = MetricType::kHistogram;
    f.bounds = bounds_;
  }
  for (const auto& head : heads_) {
    for (Node* n = head.load(std::memory_order_acquire); n != nullptr; n = n->next) {
      Sample s;
      s.labels = constant_;
      for (std::size_t i = 0; i < label_names_.size(); ++i) {
        s.labels.emplace_back(label_names_[i], n->values[i]);
      }
      // Gather compares the samples of a family position by position, so the label names must
      // stand in the same order in each.
      std::sort(s.labels.begin(), s.labels.end());
      if constexpr (std::is_same_v<M, Histogram>) {
        n->metric.Read(s.cumulative, s.sum);
        // For a histogram the plain value is the number of observations.
        s.value = static_cast<double>(s.cumulative.back());
      } else {
        s.value = static_cast<double>(n->metric.Value());
      }
      f.samples.push_back(std::move(s));
    }
  }
  // A family without variable labels has its one series from the start, as a plain metric does.
  if (label_names_.empty() && f.samples.empty()) {
    Sample s;
    s.labels = constant_;
    // The same length as Read gives, so that the writer prints every bucket, +Inf included, at 0.
    if constexpr (std::is_same_v<M, Histogram>) s.cumulative.assign(bounds_.size() + 1, 0);
    f.samples.push_back(std::move(s));
  }
  out.push_back(std::move(f));
}

// The member templates are defined here and not in the header, so a further metric type needs a
// line of its own to link. Collect's last branch would also take it for a histogram.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

GaugeFunc::GaugeFunc(std::string name, std::string help, Labels constant,
                     std::function<double()> value)
    : name_(std::move(name)),
      help_(std::move(help)),
      constant_(std::move(constant)),
      value_(std::move(value)) {
  std::sort(constant_.begin(), constant_.end());
}

// The function runs on the scraping thread with no registry lock held, so it must bear being
// called by several scrapes at once.
void GaugeFunc::Collect(std::vector<FamilySnapshot>& out) const {
  FamilySnapshot f;
  f.name = name_;
  f.help = help_;
  f.type = MetricType::kGauge;
  Sample s;
  s.labels = constant_;
  s.value = value_();
  f.samples.push_back(std::move(s));
  out.push_back(std::move(f));
}

// Checks all the names before adding any, so a refused collector leaves the registry unchanged.
// Names is asked only here: a collector must list each family it will report, as the output of
// Collect is not checked against it.
base::Result<void> Registry::Register(std::shared_ptr<Collector> c) {
  std::vector<std::string> names = c->Names();
  std::lock_guard lock(mu_);
  for (const std::string& n : names) {
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      return base::Fail(fmt::format("duplicate metrics collector registration attempted: {}", n));
    }
  }
  names_.insert(names_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(c));
  return {};
}

std::vector<FamilySnapshot> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Only the list is copied under the lock. The collectors then run without it, so a slow one
    // does not hold up Register, and the shared pointers keep them alive meanwhile.
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<FamilySnapshot> out;
  for (const auto& c : collectors) c->Collect(out);
  // A labelled family shows up once it has a series.
  std::erase_if(out, [](const FamilySnapshot& f) { return f.samples.empty(); });
  std::sort(out.begin(), out.end(),
            [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  for (FamilySnapshot& f : out) {
    // Label names agree within a family, so the values alone settle the order. They compare as
    // text, which puts "10" before "9".
    std::sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
      for (std::size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
        if (a.labels[i].second != b.labels[i].second) {
          return a.labels[i].second < b.labels[i].second;
        }
      }
      return a.labels.size() < b.labels.size();
    });
  }
  return out;
}

// --- exposition ---

std::string FormatValue(double v) {
  // NaN, the infinities and zero are dealt with first, as the layout below expects a finite number
  // whose first digit is not zero.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, then laid out as %g with the exponent switch at 1e+06 and 1e-04.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  // Collects the digits without the point: 1234.5 is printed as 1.2345e+03 and gives "12345" with
  // exponent 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a "+" after the "e" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  // 1500000 has exponent 6 and becomes 1.5e+06, while 150000 with exponent 5 is written out in
  // full.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.005 has the digit 5 and exponent -3, so two zeros go between the point and the 5.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  // 2500 has the digits "25" and exponent 3, so two zeros fill it up to four places; 1234.5 has
  // more than four digits and gets a point after the fourth.
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
  return out;
}

namespace {

// Writes whole numbers as floats, so 3 becomes 3.0, while 2.5 and 1e+06 stay as they are. The
// finite check keeps NaN and +Inf from getting the ending.
std::string OpenMetricsValue(double v) {
  std::string s = FormatValue(v);
  if (std::isfinite(v) && s.find_first_of("e.") == std::string::npos) s += ".0";
  return s;
}

// Serves help texts and label values alike. Quotes are escaped in label values in both formats,
// but in help texts only for OpenMetrics.
void EscapeHelp(std::string& out, std::string_view help, bool quote) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// An empty le means that the line is not a bucket; without labels either, the braces are left out.
void WriteLabels(std::string& out, const Labels& labels, std::string_view le) {
  if (labels.empty() && le.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += k;
    out += "=\"";
    // Both formats are UTF-8, and a scraper refuses the whole exposition for one label value
    // that is not: invalid bytes go out as U+FFFD.
    if (base::ValidUTF8(v)) {
      EscapeHelp(out, v, true);
    } else {
      EscapeHelp(out, base::ToValidUTF8(v), true);
    }
    out.push_back('"');
  }
  if (!le.empty()) {
    if (!first) out.push_back(',');
    out += "le=\"";
    out += le;
    out.push_back('"');
  }
  out.push_back('}');
}

// One body serves both formats. With om set, numbers take the OpenMetrics form, quotes in help are
// escaped, counter families are announced without "_total", and an end mark closes the text.
std::string Write(const std::vector<FamilySnapshot>& families, bool om) {
  std::string out;
  auto value = [om](double v) { return om ? OpenMetricsValue(v) : FormatValue(v); };
  for (const FamilySnapshot& f : families) {
    std::string_view base = f.name;
    const char* type = "gauge";
    if (f.type == MetricType::kCounter) {
      type = "counter";
      // zolmer_relay_bytes_total is announced as zolmer_relay_bytes, and its sample lines get the
      // ending back below. A counter named without the ending gains it in this format.
      if (om && base.ends_with("_total")) base.remove_suffix(6);
    } else if (f.type == MetricType::kHistogram) {
      type = "histogram";
    }
    out += "# HELP ";
    out += base;
    out.push_back(' ');
    EscapeHelp(out, f.help, om);
    out += "\n# TYPE ";
    out += base;
    out.push_back(' ');
    out += type;
    out.push_back('\n');
    for (const Sample& s : f.samples) {
      if (f.type == MetricType::kHistogram) {
        for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
          // The last cumulative entry lies past the bounds and is the +Inf bucket.
          const std::string le = i < f.bounds.size() ? value(f.bounds[i]) : "+Inf";
          out += f.name;
          out += "_bucket";
          WriteLabels(out, s.labels, le);
          out += fmt::format(" {}\n", s.cumulative[i]);
        }
        out += f.name;
        out += "_sum";
        WriteLabels(out, s.labels, {});
        out += " " + value(s.sum) + "\n";
        out += f.name;
        out += "_count";
        WriteLabels(out, s.labels, {});
        // Taken from the same snapshot as the +Inf bucket, so the two agree even while
        // observations go on.
        out += fmt::format(" {}\n", s.cumulative.empty() ? 0 : s.cumulative.back());
        continue;
      }
      if (om && f.type == MetricType::kCounter) {
        out += base;
        out += "_total";
      } else {
        out += f.name;
      }
      WriteLabels(out, s.labels, {});
      out += " " + value(s.value) + "\n";
    }
  }
  // An OpenMetrics reader needs this mark to tell a complete body from one cut short.
  if (om) out += "# EOF\n";
  return out;
}

}  // namespace

std::string WriteText(const std::vector<FamilySnapshot>& families) {
  return Write(families, false);
}

std::string WriteOpenMetrics(const std::vector<FamilySnapshot>& families) {
  return Write(families, true);
}

// Picks the writable type with the highest q; on a tie the earlier one stays, as a later one must
// be strictly better. "text/plain;q=0.5, application/openmetrics-text;q=0.9" gives OpenMetrics,
// and a header with no known type gives plain text.
Format NegotiateFormat(std::string_view accept) {
  double best_q = -1;
  Format best = Format::kText;
  for (std::string_view item : base::Split(accept, ",")) {
    std::vector<std::string_view> parts = base::Split(item, ";");
    const std::string type = base::ToLowerASCII(base::TrimSpace(parts[0]));
    double q = 1;
    std::string version;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = base::TrimSpace(parts[i]);
      const std::size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = base::ToLowerASCII(base::TrimSpace(p.substr(0, eq)));
      std::string_view val = base::TrimSpace(p.substr(eq + 1));
      if (key == "q") {
        double parsed = 0;
        auto r = std::from_chars(val.data(), val.data() + val.size(), parsed);
        // A q that is not a number counts as 0, which drops the entry instead of leaving it at the
        // default of 1.
        q = r.ec == std::errc() ? parsed : 0;
      } else if (key == "version") {
        version = std::string(val);
      }
    }
    if (q <= 0) continue;
    std::optional<Format> f;
    // An entry with another version is passed over, so a scraper that offers several gets one that
    // is written here.
    if (type == "application/openmetrics-text" &&
        (version.empty() || version == "1.0.0" || version == "0.0.1")) {
      f = Format::kOpenMetrics;
    } else if (type == "text/plain" && (version.empty() || version == "0.0.4")) {
      f = Format::kText;
    }
    if (f && q > best_q) {
      best_q = q;
      best = *f;
    }
  }
  return best;
}

// --- collectors ---

namespace {

// Holds no state and reads /proc anew on each scrape. A file that cannot be opened leaves its
// figures at 0 and does not fail the scrape. Names and the Add calls in Collect must be kept in
// step.
class ProcessCollector : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  void Collect(std::vector<FamilySnapshot>& out) const override {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    double cpu = 0, vsize = 0, rss = 0, start = 0;
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The command name may hold blanks and parentheses: fields start after the last ')'.
      const std::size_t close = line.rfind(')');
      if (close != std::string::npos) {
        // Skips the parenthesis and the blank after it, so f[0] is the state, field 3, and utime,
        // field 14, is f[11].
        std::istringstream in(line.substr(close + 2));
        std::vector<std::string> f;
        std::string w;
        while (in >> w) f.push_back(w);
        // Fields from the state (field 3): utime 14, stime 15, starttime 22, vsize 23, rss 24.
        auto at = [&](int field) { return f.size() > std::size_t(field - 3) ? f[field - 3] : "0"; };
        // Both times are in clock ticks: 1234 + 266 ticks at 100 a second make 15 seconds.
        cpu = (std::stod(at(14)) + std::stod(at(15))) / double(ticks);
        // The start is counted in ticks since boot, so the boot time is added to get Unix time.
        start = std::stod(at(22)) / double(ticks) + BootTime();
        vsize = std::stod(at(23));
        // The resident size is given in pages, unlike the virtual size, which is in bytes already.
        rss = std::stod(at(24)) * double(page);
      }
    }
    rlimit lim{};
    double max_fds = 0;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      max_fds = lim.rlim_cur == RLIM_INFINITY ? INFINITY : double(lim.rlim_cur);
    }
    Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::kCounter, cpu);
    Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::kGauge, OpenFds());
    Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
        max_fds);
    Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
        vsize);
    Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
        rss);
    Add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::kGauge, start);
  }

 private:
  static void Add(std::vector<FamilySnapshot>& out, std::string name, std::string help,
                  MetricType type, double v) {
    FamilySnapshot f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    Sample s;
    s.value = v;
    f.samples.push_back(std::move(s));
    out.push_back(std::move(f));
  }

  static double OpenFds() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Leaves out the entries "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
  }

  // Finds the btime line, which holds the boot time in Unix seconds, and returns 0 if there is
  // none.
  static double BootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
      if (key == "btime") {
        double t = 0;
        in >> t;
        return t;
      }
      // Drops the rest of the line, so that the next word read is again the key of a line.
      in.ignore(1 << 20, '\n');
    }
    return 0;
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own allocator statistics.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_free_bytes();
#endif

struct HeapStats {
  double in_use = 0;
  double free = 0;
  double mapped = 0;
};

HeapStats ReadHeap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer replaces malloc: glibc's arenas are not the heap then, and walking them while
  // other threads allocate may fault.
  return {double(__sanitizer_get_current_allocated_bytes()), double(__sanitizer_get_free_bytes()),
          0};
#else
  const struct mallinfo2 mi = mallinfo2();
  // Blocks mapped on their own are not part of uordblks, so they are added to the bytes in use.
  // The mapped figure is therefore a share of in_use and must not be added to it again.
  return {double(mi.uordblks + mi.hblkhd), double(mi.fordblks), double(mi.hblkhd)};
#endif
}

// Works like ProcessCollector, without state, and its Names must match what Collect adds.
class RuntimeCollector : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {"zolmer_runtime_threads", "zolmer_runtime_heap_in_use_bytes",
            "zolmer_runtime_heap_free_bytes", "zolmer_runtime_heap_mapped_bytes"};
  }

  void Collect(std::vector<FamilySnapshot>& out) const override {
    double threads = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      // The number starts after the eight characters of the key, and stod skips the white space
      // before it.
      if (line.starts_with("Threads:")) threads = std::stod(line.substr(8));
    }
    const HeapStats heap = ReadHeap();
    Add(out, "zolmer_runtime_threads", "Operating-system threads of the process.", threads);
    Add(out, "zolmer_runtime_heap_in_use_bytes", "Heap bytes in use by allocations.", heap.in_use);
    Add(out, "zolmer_runtime_heap_free_bytes", "Heap bytes held by the allocator but free.",
        heap.free);
    Add(out, "zolmer_runtime_heap_mapped_bytes",
        "Heap bytes in blocks mapped separately for large allocations.", heap.mapped);
  }

 private:
  static void Add(std::vector<FamilySnapshot>& out, std::string name, std::string help, double v) {
    FamilySnapshot f;
    f.name = std::move(name);
    f.help = std::move(help);
    Sample s;
    s.value = v;
    f.samples.push_back(std::move(s));
    out.push_back(std::move(f));
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace zolmer::observability
