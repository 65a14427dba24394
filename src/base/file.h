#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zolmer::base {

// The file a path names once symbolic links in its last component are followed (a relative link
// is taken from the link's own directory); the path itself when it is no link. A link to a file
// that does not exist yet resolves to where that file would be.
Result<std::string> ResolveFileLinks(const std::string& path);

// Replaces the file at path with data so that a reader sees the old or the new content, never a
// part: a temporary file of the given mode in the same directory, synced, then renamed over the
// path. A symbolic link at path is written through: the file it points to is replaced and the link
// stays. The directory must exist; a failure to create the temporary file is reported as
// "open <path>: ...".
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace zolmer::base
