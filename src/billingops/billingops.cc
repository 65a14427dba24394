#include "billingops/billingops.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "account/pgstore.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/stdio.h"

namespace zolmer::billingops {

namespace billing = platform::billing;

base::Result<billing::Subscription> Reconcile(const base::Context& ctx, billing::Repository& repo,
                                              std::string_view input) {
  if (input.size() > kMaxInput) {
    return base::Fail(fmt::format("subscription JSON is larger than {} bytes", kMaxInput));
  }
  auto s = billing::SubscriptionFromJson(input);
  if (!s) return base::Fail(s.error());
  if (s->account_id.empty() || s->product.empty() || s->provider.empty() ||
      !billing::ValidStatus(s->status)) {
    return base::Fail("account, product, provider, and valid status are required");
  }
  if (auto ok = repo.ReconcileBillingSubscription(ctx, *s); !ok) return base::Fail(ok.error());
  return repo.BillingSubscription(ctx, s->account_id, s->product);
}

base::Result<void> Run(const std::vector<std::string>& args, const Output& output) {
  base::FlagSet flags("billing-reconcile", base::FlagSet::OnError::kReturn);
  flags.SetOutput(output.err);
  // The default stays empty so that the listing never shows DATABASE_URL, which may carry the
  // password; the environment is read after parsing.
  std::string url;
  std::string file;
  flags.StringVar(&url, "database-url", "", "PostgreSQL DSN");
  flags.StringVar(&file, "file", "-", "authoritative subscription JSON file, or - for stdin");
  if (auto r = flags.Parse(args); !r) return base::Fail(r.error());
  if (!flags.IsSet("database-url")) url = base::Getenv("DATABASE_URL");
  if (url.empty()) return base::Fail("DATABASE_URL or -database-url is required");

  std::string input;
  if (file == "-") {
    auto read = output.read_stdin(kMaxInput);
    if (!read) return base::Fail(read.error());
    input = std::move(*read);
  } else {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return base::Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
    auto read = base::ReadLimited(f, kMaxInput);
    std::fclose(f);
    if (!read) return base::Fail(read.error());
    input = std::move(*read);
  }

  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  auto store = account::NewPgStore(ctx, url);
  if (!store) return base::Fail(store.error());
  auto stored = Reconcile(ctx, **store, input);
  (*store)->Close();
  if (!stored) return base::Fail(stored.error());
  output.out(fmt::format("reconciled account={} product={} plan={} status={} provider={}\n",
                         stored->account_id, stored->product, stored->plan, stored->status,
                         stored->provider));
  return {};
}

int Main(const std::vector<std::string>& args) {
  Output output{.out = base::WriteStdout,
                .err = base::WriteStderr,
                .read_stdin = [](std::size_t max) { return base::ReadLimited(stdin, max); }};
  if (auto r = Run(args, output); !r) {
    base::WriteStderr("zolmer billing-reconcile: " + r.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zolmer::billingops
