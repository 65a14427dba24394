// Store operations whose PostgreSQL statements are not written yet: each answers an error naming
// itself (or nothing, where the interface has no error), so the store links while its concerns are
// filled in one file at a time. Every definition here moves to its pgstore_<concern>.cc.

#include <fmt/format.h>

#include "account/pgstore.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace zolmer::account {
namespace {

base::Error Pending(std::string_view op) {
  return base::Error::New(fmt::format("pgstore: {} is not available yet", op));
}

}  // namespace

// clang-format off

//

//

//

//

//
//
//
//
//

//

//
// ---- Privacy jobs (pgstore_privacy.cc) ----
base::Result<account::PrivacyJob> PgStore::RequestPrivacyJob(const base::Context& ctx, std::string_view account_id, std::string_view kind) { return base::Fail(Pending("RequestPrivacyJob")); }
base::Result<void> PgStore::ProcessNextPrivacyJob(const base::Context& ctx, base::Time now) { return base::Fail(Pending("ProcessNextPrivacyJob")); }
base::Result<account::PrivacyJob> PgStore::PrivacyJob(const base::Context& ctx, std::string_view account_id, std::string_view job_id) { return base::Fail(Pending("PrivacyJob")); }
base::Result<account::PrivacyJob> PgStore::PublicPrivacyJob(const base::Context& ctx, std::string_view job_id) { return base::Fail(Pending("PublicPrivacyJob")); }
base::Result<std::string> PgStore::PrivacyExportArtifact(const base::Context& ctx, std::string_view account_id, std::string_view job_id) { return base::Fail(Pending("PrivacyExportArtifact")); }

//
//
// clang-format on

}  // namespace zolmer::account
