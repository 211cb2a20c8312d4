// Reading whole files and writing whole buffers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/file.h"
#include "support/support.h"

namespace {

TEST(File, WriteAllWritesEverythingOrSaysItFailed) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/out";
  const std::string data(1 << 20, 'x');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(writeAll(fd, data));
  ::close(fd);
  EXPECT_EQ(testing_support::readFile(path), data);

  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(writeAll(fd, "x"));  // not open for writing
  ::close(fd);
}

TEST(File, ReadWholeFileGivesAllOfItOrTheReason) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/in";
  std::string data(3 * 65536 + 17, 'a');  // more than one read's buffer
  data += std::string("\0tail", 5);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, data));
  ::close(fd);

  std::string out = "left over";
  EXPECT_EQ(readWholeFile(path, out), 0);
  EXPECT_EQ(out, data);

  EXPECT_EQ(readWholeFile(dir.path() + "/none", out), ENOENT);
  EXPECT_EQ(readWholeFile(dir.path(), out), EISDIR);  // opens, and the read fails
}

}  // namespace
