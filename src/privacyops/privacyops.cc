#include "privacyops/privacyops.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "account/pgstore.h"
#include "base/context.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/stdio.h"
#include "base/time.h"

namespace zolmer::privacyops {
namespace {

using account::PrivacyDeletionRecord;

constexpr auto kCommandTimeout = std::chrono::minutes(5);

// Reads at most max bytes of a stream, and one more to tell that it was longer.
// The reapply input: "-" is standard input, anything else a file.
base::Result<std::string> ReadInput(const std::string& path, const Output& output) {
  if (path == "-") return output.read_stdin(kMaxInput);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto read = base::ReadLimited(f, kMaxInput);
  std::fclose(f);
  return read;
}

base::Result<std::string> Field(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return base::Fail(fmt::format("{} is missing", base::Quote(key)));
  if (!it->is_string()) return base::Fail(fmt::format("{} is not a text", base::Quote(key)));
  return it->get<std::string>();
}

base::Result<base::Time> TimeField(const base::Json& object, std::string_view key) {
  auto text = Field(object, key);
  if (!text) return base::Fail(text.error());
  auto t = base::ParseRFC3339(*text);
  if (!t) return base::Fail(fmt::format("{}: {}", base::Quote(key), t.error().message()));
  return *t;
}

base::Result<PrivacyDeletionRecord> DecodeRecord(const base::Json& item) {
  if (!item.is_object()) return base::Fail("not an object");
  PrivacyDeletionRecord r;
  std::string* texts[] = {&r.job_id, &r.encrypted_account_id, &r.account_fingerprint};
  const std::string_view text_keys[] = {"jobId", "encryptedAccountId", "accountFingerprint"};
  for (int i = 0; i < 3; ++i) {
    auto v = Field(item, text_keys[i]);
    if (!v) return base::Fail(v.error());
    *texts[i] = std::move(*v);
  }
  auto completed = TimeField(item, "completedAt");
  if (!completed) return base::Fail(completed.error());
  auto expires = TimeField(item, "expiresAt");
  if (!expires) return base::Fail(expires.error());
  r.completed_at = *completed;
  r.expires_at = *expires;
  return r;
}

// Whether the JSON text nests arrays and objects at most two deep, as a list of records does;
// a deeper document is refused before it is parsed into memory many times its size.
bool ShallowJson(std::string_view text) {
  constexpr int kMaxDepth = 2;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

base::Result<void> Export(const base::Context& ctx, account::PgStore& store,
                          const std::string& since, const Output& output) {
  base::Time after;
  if (!since.empty()) {
    auto t = base::ParseRFC3339(since);
    if (!t) return base::Fail(base::Error::Prefix("invalid -since", t.error()));
    after = *t;
  }
  auto records = store.PrivacyDeletionRecords(ctx, after);
  if (!records) return base::Fail(records.error());
  if (auto written = output.out(EncodeLedger(*records)); !written) {
    return base::Fail(base::Error::Prefix("export ledger", written.error()));
  }
  return {};
}

base::Result<void> Reapply(const base::Context& ctx, account::PgStore& store,
                           const std::string& input, const Output& output) {
  if (input.empty()) return base::Fail("-input is required for reapply");
  auto text = ReadInput(input, output);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxInput) {
    return base::Fail(fmt::format("decode ledger: input is larger than {} bytes", kMaxInput));
  }
  auto records = DecodeLedger(*text);
  if (!records) return base::Fail(base::Error::Prefix("decode ledger", records.error()));
  // Every tombstone must open and match its fingerprint before any is applied, so an edited or
  // foreign ledger changes nothing.
  for (const PrivacyDeletionRecord& r : *records) {
    if (auto ok = store.OpenPrivacyDeletionRecord(r); !ok) {
      return base::Fail(base::Error::Prefix("reapply " + r.job_id, ok.error()));
    }
  }
  std::size_t deleted = 0;
  for (const PrivacyDeletionRecord& r : *records) {
    auto now_deleted = store.ReapplyPrivacyDeletion(ctx, r);
    if (!now_deleted)
      return base::Fail(base::Error::Prefix("reapply " + r.job_id, now_deleted.error()));
    if (*now_deleted) ++deleted;
  }
  if (auto written = output.out(fmt::format(
          "privacy deletion ledger reapplied: records={} deleted={} already_absent={}\n",
          records->size(), deleted, records->size() - deleted));
      !written) {
    return base::Fail(base::Error::Prefix("report reapply", written.error()));
  }
  return {};
}

}  // namespace

std::string EncodeLedger(const std::vector<PrivacyDeletionRecord>& records) {
  if (records.empty()) return "null\n";
  base::OrderedJson list = base::OrderedJson::array();
  for (const PrivacyDeletionRecord& r : records) {
    base::OrderedJson j = base::OrderedJson::object();
    j["jobId"] = r.job_id;
    j["encryptedAccountId"] = r.encrypted_account_id;
    j["accountFingerprint"] = r.account_fingerprint;
    j["completedAt"] = base::FormatRFC3339Nano(r.completed_at);
    j["expiresAt"] = base::FormatRFC3339Nano(r.expires_at);
    list.push_back(std::move(j));
  }
  return base::JsonEncodeIndent(list, 2) + "\n";
}

base::Result<std::vector<PrivacyDeletionRecord>> DecodeLedger(std::string_view input) {
  if (!ShallowJson(input)) return base::Fail("the ledger nests deeper than a list of records");
  auto doc = base::JsonParse(input);
  if (!doc) return base::Fail(doc.error());
  std::vector<PrivacyDeletionRecord> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return base::Fail("the ledger is not a list of records");
  out.reserve(doc->size());
  for (std::size_t i = 0; i < doc->size(); ++i) {
    auto r = DecodeRecord((*doc)[i]);
    if (!r) return base::Fail(base::Error::Prefix(fmt::format("record {}", i), r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<void> Run(const std::vector<std::string>& args, const Output& output) {
  base::FlagSet flags("privacy-ledger", base::FlagSet::OnError::kReturn);
  flags.SetOutput(output.err);
  std::string mode;
  // The default stays empty so that the listing never shows DATABASE_URL, which may carry the
  // password; the environment is read after parsing.
  std::string url;
  std::string input;
  std::string since;
  flags.StringVar(&mode, "mode", "export", "export or reapply");
  flags.StringVar(&url, "database-url", "", "PostgreSQL DSN");
  flags.StringVar(&input, "input", "", "ledger JSON file for reapply; - reads stdin");
  flags.StringVar(&since, "since", "", "export records completed after RFC3339 timestamp");
  if (auto r = flags.Parse(args); !r) return base::Fail(r.error());
  if (!flags.IsSet("database-url")) url = base::Getenv("DATABASE_URL");
  if (url.empty()) return base::Fail("DATABASE_URL is required");

  const auto ctx = base::Context::Background().WithTimeout(kCommandTimeout);
  auto opened = account::NewPgStore(ctx, url);
  if (!opened) return base::Fail(opened.error());
  account::PgStore& store = **opened;
  base::Result<void> result;
  if (mode == "export") {
    result = Export(ctx, store, since, output);
  } else if (mode == "reapply") {
    result = Reapply(ctx, store, input, output);
  } else {
    result = base::Fail(fmt::format("unknown mode {}", base::Quote(mode)));
  }
  store.Close();
  return result;
}

int Main(const std::vector<std::string>& args) {
  Output output{.out = base::WriteStdoutChecked,
                .err = base::WriteStderr,
                .read_stdin = [](std::size_t max) { return base::ReadLimited(stdin, max); }};
  if (auto r = Run(args, output); !r) {
    base::WriteStderr("zolmer privacy-ledger: " + r.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zolmer::privacyops
