#pragma once

// The `privacy-ledger` command: exports the deletion tombstones of a database before it is
// replaced by a restore, and applies them again to the restored database, so that deleted
// workspaces stay deleted.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "base/error.h"

namespace zolmer::privacyops {

// The largest ledger document read for reapply.
inline constexpr std::size_t kMaxInput = std::size_t{32} << 20;

// The tombstones as the export writes them: a JSON array of objects indented by two blanks, or
// null when there are none, and a newline.
std::string EncodeLedger(const std::vector<account::PrivacyDeletionRecord>& records);
// Decodes a ledger document: null, or an array of objects that each carry the five keys of a
// tombstone as texts (times in RFC 3339); other keys are ignored. Anything after the value but
// white space, and nesting deeper than a list of records, is refused.
base::Result<std::vector<account::PrivacyDeletionRecord>> DecodeLedger(std::string_view input);

struct Output {
  // Writes to standard output; a failed write fails the command, since a ledger cut short must
  // not pass for a complete one.
  std::function<base::Result<void>(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Reads standard input, at most max bytes and one more to tell that it was longer.
  std::function<base::Result<std::string>(std::size_t max)> read_stdin;
};

// Runs the command on the arguments after its name; the error is the command's failure.
base::Result<void> Run(const std::vector<std::string>& args, const Output& output);

// The command entry: prints a failure as "zolmer privacy-ledger: <error>" on standard error and
// returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace zolmer::privacyops
