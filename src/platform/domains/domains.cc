/*
 * Checks over DNS whether one host name leads to another. Verifier normalises both names, asks its
 * Resolver for the canonical name and, in PointsAt only, falls back to comparing addresses.
 * NetResolver forwards those questions to a dns::Resolver. Lookup failures, blank names and a
 * missing resolver all end in false, so callers cannot tell them from a real mismatch.
 */
#include "platform/domains/domains.h"

#include <algorithm>

#include "base/netip.h"
#include "base/strings.h"
#include "dns/resolver.h"

namespace zolmer::platform::domains {

// A null argument is replaced here, so the lookups can use resolver_ without checking it.
NetResolver::NetResolver(std::shared_ptr<const dns::Resolver> resolver)
    : resolver_(resolver != nullptr ? std::move(resolver) : std::make_shared<dns::Resolver>()) {}

base::Result<std::string> NetResolver::LookupCNAME(const base::Context& ctx,
                                                   std::string_view host) {
  return resolver_->LookupCNAME(ctx, host);
}

base::Result<std::vector<std::string>> NetResolver::LookupHost(const base::Context& ctx,
                                                               std::string_view host) {
  return resolver_->LookupHost(ctx, host);
}

namespace {

// Trims before dropping the dot, so " App.Customer.Test. " becomes "app.customer.test". A lone "."
// becomes empty, which callers reject.
std::string Normalize(std::string_view name) {
  std::string out = base::ToLowerASCII(base::TrimSpace(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// One spelling per address, so "::ffff:192.0.2.1" and "192.0.2.1" meet.
std::string Canonical(const std::string& addr) {
  // Text that does not parse as an address is kept unchanged and can then match only identical
  // text.
  auto ip = base::IPAddr::Parse(addr);
  return ip ? ip->Unmap().String() : addr;
}

}  // namespace

bool Verifier::CNAMEPointsAt(const base::Context& ctx, std::string_view domain,
                             std::string_view target) const {
  if (resolver == nullptr) return false;
  const std::string d = Normalize(domain);
  const std::string t = Normalize(target);
  // The d == t test is needed because a host without a CNAME may be answered with its own name,
  // which would otherwise match.
  if (d.empty() || t.empty() || d == t) return false;
  auto cname = resolver->LookupCNAME(ctx, d);
  if (!cname) return false;
  std::string_view answer = *cname;
  if (!answer.empty() && answer.back() == '.') answer.remove_suffix(1);
  return base::EqualFoldASCII(answer, t);
}

bool Verifier::PointsAt(const base::Context& ctx, std::string_view domain,
                        std::string_view target) const {
  if (resolver == nullptr) return false;
  const std::string d = Normalize(domain);
  const std::string t = Normalize(target);
  if (d.empty() || t.empty() || d == t) return false;
  // A canonical name match settles the question without any address lookups.
  if (CNAMEPointsAt(ctx, d, t)) return true;
  auto domain_addrs = resolver->LookupHost(ctx, d);
  auto target_addrs = resolver->LookupHost(ctx, t);
  if (!domain_addrs || !target_addrs || target_addrs->empty()) return false;
  std::vector<std::string> wanted;
  for (const auto& a : *target_addrs) wanted.push_back(Canonical(a));
  // One common address is enough; the two sets need not be equal. An empty domain list simply
  // falls through to false.
  for (const auto& a : *domain_addrs) {
    if (std::find(wanted.begin(), wanted.end(), Canonical(a)) != wanted.end()) return true;
  }
  return false;
}

}  // namespace zolmer::platform::domains
