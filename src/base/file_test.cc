/*
 * Exercises atomic replacement on a real file system, in a fresh directory under /tmp for each
 * test. The cases cover file modes, chains of symbolic links, links to files not yet created, and
 * the error texts. Counting directory entries shows both where the temporary file went and that
 * none is left behind.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zolmer::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zolmer-file-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const fs::path& p) {
    // stat follows links, so this is the mode of the file behind one.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The directory iterator skips "." and "..", so only real entries are counted.
  static std::size_t Entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path root_;
};

TEST_F(FileTest, ReplacesAFileWithTheGivenModeWhateverItWasBefore) {
  const fs::path p = root_ / "server.json";
  std::ofstream(p) << "an older, longer content";
  ::chmod(p.c_str(), 0644);
  // Under this umask a mode of 0640 given at creation would become 0600. The umask belongs to the
  // whole process, so the old one is put back after the write.
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(WriteFileAtomic(p, "new\n", 0640).has_value());
  ::umask(old_umask);
  EXPECT_EQ(Read(p), "new\n");
  EXPECT_EQ(Mode(p), 0640u);  // the umask does not narrow an explicit mode
  // Narrowing from 0640 to 0600 shows that the mode of the replaced file is not carried over.
  ASSERT_TRUE(WriteFileAtomic(p, "private\n", 0600).has_value());
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Entries(root_), 1u);  // no temporary file is left
}

TEST_F(FileTest, WritesThroughSymbolicLinksAndKeepsThem) {
  // dotfiles/config.json is the real file; home/link -> ../dotfiles/chain -> config.json.
  fs::create_directories(root_ / "dotfiles");
  fs::create_directories(root_ / "home");
  std::ofstream(root_ / "dotfiles/config.json") << "old";
  fs::create_symlink("config.json", root_ / "dotfiles/chain");
  fs::create_symlink("../dotfiles/chain", root_ / "home/link");
  // The ".." stays in the result: each relative target is joined to its link's directory without
  // being normalized.
  EXPECT_EQ(ResolveFileLinks(root_ / "home/link").value(), root_ / "home/../dotfiles/config.json");
  ASSERT_TRUE(WriteFileAtomic(root_ / "home/link", "new", 0600).has_value());
  EXPECT_TRUE(fs::is_symlink(root_ / "home/link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dotfiles/chain"));
  EXPECT_EQ(Read(root_ / "dotfiles/config.json"), "new");
  EXPECT_EQ(Entries(root_ / "home"), 1u);      // the temporary file went beside the target
  // The two entries are config.json and chain, so the temporary file became config.json.
  EXPECT_EQ(Entries(root_ / "dotfiles"), 2u);  // and was renamed there

  // A link to a file not created yet creates it where the link points.
  fs::create_symlink(root_ / "dotfiles/later.json", root_ / "home/dangling");
  // Resolving stops at the missing later.json and returns its path, which the rename then creates.
  ASSERT_TRUE(WriteFileAtomic(root_ / "home/dangling", "x", 0600).has_value());
  EXPECT_TRUE(fs::is_symlink(root_ / "home/dangling"));
  EXPECT_EQ(Read(root_ / "dotfiles/later.json"), "x");
}

TEST_F(FileTest, Failures) {
  const std::string missing = (root_ / "missing/server.json").string();
  auto w = WriteFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(w.has_value());
  // Resolving accepts the missing path, so the error comes from creating the temporary file, yet
  // it names the requested path.
  EXPECT_EQ(w.error().message(), "open " + missing + ": no such file or directory");

  fs::create_symlink("b", root_ / "a");
  // Each link points at the other, so resolving ends only when it runs out of permitted hops.
  fs::create_symlink("a", root_ / "b");
  w = WriteFileAtomic(root_ / "a", "x", 0600);
  ASSERT_FALSE(w.has_value());
  // The path reported is the one passed in, not the link at which following stopped.
  EXPECT_EQ(w.error().message(),
            "open " + (root_ / "a").string() + ": too many levels of symbolic links");
}

}  // namespace
}  // namespace zolmer::base
