#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zolmer::acme {

// The directory of the certificate manager when no other is configured:
// $XDG_DATA_HOME/zolmer/acme, else $HOME/.local/share/zolmer/acme.
base::Result<std::string> DefaultStorageDir();

// The subdirectory that keeps one CA's account and certificates apart from another's, named
// after its directory URL ("acme-v02.api.letsencrypt.org-directory").
std::string StorageNameForDirectory(std::string_view directory_url);

// Files of the certificate manager in one directory of mode 0700 (made with its parents when
// missing, narrowed when wider). Files have mode 0600 and are replaced atomically, so a reader
// sees the old or the new content, never part of one. File names are plain names, never paths.
// Blocking: call it from the blocking pool or a plain thread.
class Storage {
 public:
  static base::Result<Storage> Open(std::string dir);

  // The content of a file, nothing when it does not exist. Files above 1 MiB are refused.
  base::Result<std::optional<std::string>> Read(const std::string& name) const;
  base::Result<void> Write(const std::string& name, std::string_view data) const;
  base::Result<void> Remove(const std::string& name) const;
  // The names of the files ending in suffix.
  base::Result<std::vector<std::string>> List(std::string_view suffix) const;

  const std::string& dir() const { return dir_; }

 private:
  explicit Storage(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace zolmer::acme
