/*
 * Checks that embedded files keep their exact bytes and sorted order, and that lookup by name
 * relies on that order to tell an empty file from an absent one.
 */
#include "base/embedded.h"

#include <gtest/gtest.h>

#include <string>

namespace zolmer::base::embed_test {
std::span<const EmbeddedFile> EmbeddedFiles();
}

namespace zolmer::base {
namespace {

TEST(Embedded, FilesKeepTheirBytesAndSortByName) {
  auto files = embed_test::EmbeddedFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "b.txt");
  EXPECT_EQ(files[1].name, "dir/a.bin");
  EXPECT_EQ(files[2].name, "empty");
  EXPECT_EQ(files[0].data, "hello\n");
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // the string at once.
  EXPECT_EQ(files[1].data, std::string("\x00\xff\"\\\n", 5));
  EXPECT_EQ(files[2].data, "");
}

TEST(Embedded, FindByName) {
  auto files = embed_test::EmbeddedFiles();
  EXPECT_EQ(FindEmbedded(files, "dir/a.bin")->size(), 5u);
  EXPECT_EQ(FindEmbedded(files, "empty"), std::string_view());
  // The binary search for "dir" lands on "dir/a.bin", and only the final equality test rejects it;
  // "zzz" lands past the end.
  EXPECT_FALSE(FindEmbedded(files, "dir").has_value());
  EXPECT_FALSE(FindEmbedded(files, "zzz").has_value());
}

}  // namespace
}  // namespace zolmer::base
