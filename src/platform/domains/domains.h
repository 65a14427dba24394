#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zolmer::dns {
class Resolver;
}

namespace zolmer::platform::domains {

// The DNS questions custom-domain verification asks.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The canonical name of host (the end of its CNAME chain, or host itself).
  virtual base::Result<std::string> LookupCNAME(const base::Context& ctx,
                                                std::string_view host) = 0;
  // The addresses of host as text.
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                            std::string_view host) = 0;
};

// A Resolver over DNS: the given resolver, or one with the system's configuration.
class NetResolver : public Resolver {
 public:
  explicit NetResolver(std::shared_ptr<const dns::Resolver> resolver = nullptr);
  base::Result<std::string> LookupCNAME(const base::Context& ctx, std::string_view host) override;
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view host) override;

 private:
  std::shared_ptr<const dns::Resolver> resolver_;
};

// Verifier tells whether a customer's domain points at the public host it should serve.
struct Verifier {
  std::shared_ptr<Resolver> resolver;

  // True when the domain's canonical name is the target, or, failing that, when the two names
  // share an address. Names are compared without case and one trailing dot; a name never points
  // at itself. DNS failures answer false.
  bool PointsAt(const base::Context& ctx, std::string_view domain, std::string_view target) const;
  // True only when the domain's canonical name is the target. Where every public name shares
  // the same front-end addresses, a shared address proves nothing about who owns the domain, so
  // ownership checks use this one.
  bool CNAMEPointsAt(const base::Context& ctx, std::string_view domain,
                     std::string_view target) const;
};

}  // namespace zolmer::platform::domains
