// Runs the inspector metadata contract over a small reference store written from it.
#include "platform/inspection/repository_contract.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace zolmer::platform::inspection {
namespace {

// Keeps events in a map by id, with one mutex around each operation. Expired events stay in the
// map and are filtered out when read.
class ReferenceRepository : public Repository {
 public:
  base::Result<std::optional<Event>> InspectorMetadataByID(
      const base::Context&, std::string_view account_id, std::string_view event_id,
      const std::vector<std::string>& names) override {
    std::lock_guard lock(mu_);
    auto it = events_.find(std::string(event_id));
    // An unknown id and an event the caller may not see give the same empty answer, not an error.
    if (it == events_.end() || !Visible(it->second, account_id, names)) return std::nullopt;
    return it->second;
  }

  base::Result<std::vector<Event>> RecentInspectorMetadata(const base::Context&,
                                                           std::string_view account_id,
                                                           const std::vector<std::string>& names,
                                                           int limit) override {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& [id, e] : events_) {
      if (Visible(e, account_id, names)) out.push_back(e);
    }
    // The map yields events in id order, so they are sorted by time here, before the cut to the
    // limit; otherwise the cut would keep the lowest ids. Events with equal times come in no
    // particular order.
    std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.at > b.at; });
    if (static_cast<int>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
    return out;
  }

  base::Result<void> StoreInspectorMetadata(const base::Context&, const Event& event) override {
    std::lock_guard lock(mu_);
    // emplace leaves an existing entry untouched, which is what makes a repeated id a no-op;
    // assigning through the index operator would overwrite it.
    events_.emplace(event.id, event);
    return {};
  }

 private:
  // Both reads share this test, so they agree on what is visible. With no names, find returns end
  // and nothing matches.
  static bool Visible(const Event& e, std::string_view account_id,
                      const std::vector<std::string>& names) {
    return e.account_id == account_id && e.expires_at.After(base::Now()) &&
           std::find(names.begin(), names.end(), e.name) != names.end();
  }

  std::mutex mu_;
  std::map<std::string, Event> events_;
};

struct Reference {
  // A new object per call keeps the tests apart.
  static std::shared_ptr<Repository> New() { return std::make_shared<ReferenceRepository>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Reference, InspectionRepositoryContract,
                               ::testing::Types<Reference>);

}  // namespace
}  // namespace zolmer::platform::inspection
