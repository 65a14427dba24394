/*
 * Runs the certificate manager's storage against a real file system and checks what lands on disk:
 * modes, contents, listings and refused names. The storage tests work in a scratch directory that
 * is deleted when the test ends, and read modes with stat instead of asking the class under test.
 * The two naming functions need no files; the test of the default directory changes variables of
 * the whole process and puts them back at its end.
 */
#include "acme/storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"

namespace zolmer::acme {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a modifiable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "acme-storage-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Gives 0 when stat fails, so a missing file shows up as a failed comparison with 0600 or 0700.
unsigned Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StorageTest, PrivateFilesInAPrivateDirectory) {
  TempDir tmp;
  const std::string dir = tmp.path + "/data/zolmer/acme";
  auto s = Storage::Open(dir);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(Mode(dir), 0700u);
  // The parents that Open had to make must be as private as the directory itself, not left to the
  // umask.
  EXPECT_EQ(Mode(tmp.path + "/data"), 0700u);

  // The outer value() succeeds: a missing file is a result holding nothing, distinct from a failed
  // read.
  EXPECT_EQ(s->Read("a.pem").value(), std::nullopt);
  ASSERT_TRUE(s->Write("a.pem", "first").has_value());
  EXPECT_EQ(Mode(dir + "/a.pem"), 0600u);
  ASSERT_TRUE(s->Write("a.pem", "second").has_value());
  EXPECT_EQ(s->Read("a.pem").value(), "second");
  ASSERT_TRUE(s->Write("b.pem", "").has_value());
  ASSERT_TRUE(s->Write("account.key", "k").has_value());
  auto list = s->List(".pem").value();
  // Sorted here so that the comparison does not depend on the order in which List returns names.
  std::sort(list.begin(), list.end());
  // No temporary files are left behind.
  EXPECT_EQ(list, (std::vector<std::string>{"a.pem", "b.pem"}));
  // The three are a.pem, b.pem and account.key; a leftover from any of the four writes would raise
  // the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            3);
  ASSERT_TRUE(s->Remove("a.pem").has_value());
  // Removing a file that is already gone counts as success.
  ASSERT_TRUE(s->Remove("a.pem").has_value());
  EXPECT_EQ(s->Read("a.pem").value(), std::nullopt);

  // A name as long as the file system allows, like that of a certificate for a long host name.
  const std::string longest = std::string(251, 'n') + ".pem";
  // The name has 251 + 4 = 255 bytes, so a temporary name made by lengthening it would be refused
  // by the file system.
  ASSERT_TRUE(s->Write(longest, "long").has_value());
  EXPECT_EQ(s->Read(longest).value(), "long");
  ASSERT_TRUE(s->Remove(longest).has_value());

  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(s->Write(bad, "x").has_value()) << bad;
    EXPECT_FALSE(s->Read(bad).has_value()) << bad;
  }
}

TEST(StorageTest, WideDirectoryIsNarrowed) {
  TempDir tmp;
  const std::string dir = tmp.path + "/wide";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(Storage::Open(dir).has_value());
  EXPECT_EQ(Mode(dir), 0700u);
  ASSERT_EQ(mkdir((dir + "/f").c_str(), 0700), 0);
  ASSERT_TRUE(Storage::Open(dir).value().Write("x", "y").has_value());
  // x is the regular file written just above, so it cannot be opened as a storage directory.
  EXPECT_FALSE(Storage::Open(dir + "/x").has_value());
  // A directory where a file is expected is not read.
  EXPECT_FALSE(Storage::Open(dir).value().Read("f").has_value());
}

TEST(StorageTest, DefaultDirectory) {
  const auto xdg = base::LookupEnv("XDG_DATA_HOME");
  const auto home = base::LookupEnv("HOME");
  base::Setenv("HOME", "/home/u");
  base::Setenv("XDG_DATA_HOME", "/data");
  EXPECT_EQ(DefaultStorageDir().value(), "/data/zolmer/acme");
  // A relative XDG_DATA_HOME is to be ignored.
  base::Setenv("XDG_DATA_HOME", "rel");
  EXPECT_EQ(DefaultStorageDir().value(), "/home/u/.local/share/zolmer/acme");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(DefaultStorageDir().value(), "/home/u/.local/share/zolmer/acme");
  unsetenv("HOME");
  EXPECT_FALSE(DefaultStorageDir().has_value());
  if (xdg) base::Setenv("XDG_DATA_HOME", *xdg);
  if (home) base::Setenv("HOME", *home);
}

TEST(StorageTest, NameForDirectory) {
  EXPECT_EQ(StorageNameForDirectory("https://acme-v02.api.letsencrypt.org/directory"),
            "acme-v02.api.letsencrypt.org-directory");
  EXPECT_EQ(StorageNameForDirectory("https://127.0.0.1:14000/dir"), "127.0.0.1_14000-dir");
  // The slashes, "?" and "=" each turn into one dash, so "=/" gives two. The dots stay, but
  // without slashes they cannot climb out of a directory.
  EXPECT_EQ(StorageNameForDirectory("https://ca.test/../../x?y=/z"), "ca.test-..-..-x-y--z");
  EXPECT_EQ(StorageNameForDirectory("https://"), "default");
  EXPECT_EQ(StorageNameForDirectory("https://..."), "default");
}

}  // namespace
}  // namespace zolmer::acme
