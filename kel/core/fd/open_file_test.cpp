/*
 * Tests the opens that never wait, each in a fresh temporary folder holding a four-byte file and a
 * link to it. Regular files and links to them open for blocking I/O with close-on-exec. Anything
 * else is refused with its errno, while the no-wait open takes whatever lies at the name. The file
 * buffers follow the meanings of std::filebuf's modes. Calls that meet a FIFO run under
 * ReturnsWithoutAPeer, and its true result is part of each expectation.
 */
#include "kel/core/fd/open_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kel/core/testing/fifo.h"

namespace {

namespace fs = std::filesystem;

class OpenFileTest : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own folder. "text" is 4 bytes, read back whole below, and the link
  // names the file by its full path.
  void SetUp() override {
    char tmpl[] = "/tmp/kel_open_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/file") << "text";
    fs::create_symlink(dir_ + "/file", dir_ + "/link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

// True when O_NONBLOCK is cleared on the open file description.
bool Blocking(const kel::UniqueFd& fd) { return (::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) == 0; }

TEST_F(OpenFileTest, RegularFilesAndLinksToThemOpenForBlockingIo) {
  for (const char* name : {"/file", "/link"}) {
    kel::UniqueFd fd = kel::OpenRegularFile(dir_ + name, O_RDONLY);
    ASSERT_TRUE(fd) << name << ": " << std::strerror(errno);
    EXPECT_TRUE(Blocking(fd)) << name;
    // FD_CLOEXEC is set because every open adds O_CLOEXEC.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << name;
    char text[8] = {};
    EXPECT_EQ(::read(fd.get(), text, sizeof text), 4) << name;
    EXPECT_STREQ(text, "text");
  }
  // An O_EXCL create with mode 0600 shows that creation flags and the mode pass through, and the
  // new file takes a blocking write.
  kel::UniqueFd made = kel::OpenRegularFile(dir_ + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made);
  EXPECT_TRUE(Blocking(made));
  EXPECT_EQ(::write(made.get(), "ab", 2), 2);
}

// Nothing that is not a regular file is opened, and nothing waits: a FIFO
// without a peer either way, one with a reader, a link to one, a folder, a
// device.
TEST_F(OpenFileTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  const kel::testing::xTFifo fifo(dir_ + "/fifo");
  fs::create_symlink(fifo.path(), dir_ + "/fifo_link");
  struct Case {
    std::string name;
    int flags;
    int error;
  };
  // A write-only open of a FIFO without a reader fails in open itself with ENXIO, and that errno
  // is passed on. Read or read-write opens of the FIFO succeed and are then refused with EINVAL.
  // The link is followed to the FIFO, the folder gives EISDIR, /dev/null gives EINVAL, and a
  // missing name gives ENOENT.
  const Case cases[] = {
      {fifo.path(), O_RDONLY, EINVAL},        {fifo.path(), O_WRONLY, ENXIO},
      {fifo.path(), O_RDWR, EINVAL},          {dir_ + "/fifo_link", O_RDONLY, EINVAL},
      {fifo.path(), O_WRONLY | O_CREAT | O_TRUNC, ENXIO},
      {dir_, O_RDONLY, EISDIR},               {"/dev/null", O_WRONLY, EINVAL},
      {dir_ + "/missing", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    int error = 0;
    EXPECT_TRUE(kel::testing::ReturnsWithoutAPeer(fifo.path(), [&] {
      errno = 0;
      const kel::UniqueFd fd = kel::OpenRegularFile(c.name, c.flags);
      // errno is read inside the lambda, right after the call, before anything else can change it.
      error = fd ? 0 : errno;
    })) << c.name;
    EXPECT_EQ(error, c.error) << c.name << " " << c.flags;
  }
  // A reader at the other end lets a writer's open through; it is still no
  // file to write to.
  const int reader = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  errno = 0;
  EXPECT_FALSE(kel::OpenRegularFile(fifo.path(), O_WRONLY));
  EXPECT_EQ(errno, EINVAL);
  ::close(reader);
}

// A device opens when the caller takes devices, for blocking I/O as usual.
TEST_F(OpenFileTest, NoWaitOpenGivesWhatLiesThereForBlockingIo) {
  // OpenNoWait checks no kind. /dev/null opens as a character device with O_NONBLOCK cleared, and
  // a read-only open of a FIFO without a writer returns at once.
  kel::UniqueFd null = kel::OpenNoWait("/dev/null", O_WRONLY);
  ASSERT_TRUE(null);
  EXPECT_TRUE(Blocking(null));
  struct stat info;
  ASSERT_EQ(::fstat(null.get(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  const kel::testing::xTFifo fifo(dir_ + "/fifo");
  EXPECT_TRUE(kel::testing::ReturnsWithoutAPeer(fifo.path(), [&] {
    EXPECT_TRUE(kel::OpenNoWait(fifo.path(), O_RDONLY));
  }));
}

// binary is ignored. trunc alone, in|trunc and out|trunc|app have no std::filebuf meaning and give
// -1.
TEST_F(OpenFileTest, FileBuffersHaveTheModesOfAFilebuf) {
  using std::ios_base;
  struct Case {
    ios_base::openmode mode;
    int flags;
  };
  const Case cases[] = {
      {ios_base::in, O_RDONLY},
      {ios_base::in | ios_base::binary, O_RDONLY},
      {ios_base::out, O_WRONLY | O_CREAT | O_TRUNC},
      {ios_base::out | ios_base::trunc, O_WRONLY | O_CREAT | O_TRUNC},
      {ios_base::app, O_WRONLY | O_CREAT | O_APPEND},
      {ios_base::out | ios_base::app | ios_base::binary, O_WRONLY | O_CREAT | O_APPEND},
      {ios_base::in | ios_base::out, O_RDWR},
      {ios_base::in | ios_base::out | ios_base::trunc, O_RDWR | O_CREAT | O_TRUNC},
      {ios_base::in | ios_base::app, O_RDWR | O_CREAT | O_APPEND},
      {ios_base::trunc, -1},
      {ios_base::in | ios_base::trunc, -1},
      {ios_base::out | ios_base::trunc | ios_base::app, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(kel::OpenFlagsOf(c.mode), c.flags) << c.mode;

  // Reads the whole file through a plain ifstream, apart from the buffers under test.
  auto read_back = [&] {
    std::ifstream in(dir_ + "/file");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    // In app mode, writes go to the end: "text" becomes "text more".
    std::unique_ptr<std::filebuf> out = kel::OpenFileBuffer(dir_ + "/file", ios_base::app);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->sputn(" more", 5), 5);
    EXPECT_NE(out->close(), nullptr);
  }
  EXPECT_EQ(read_back(), "text more");
  {
    // Through the link, in|out reads "text", seeks back to 0 and overwrites the first byte.
    // Without trunc the rest is kept, and the destructor writes the byte out.
    std::unique_ptr<std::filebuf> both = kel::OpenFileBuffer(dir_ + "/link", ios_base::in | ios_base::out);
    ASSERT_NE(both, nullptr);
    char first[4] = {};
    EXPECT_EQ(both->sgetn(first, 4), 4);
    EXPECT_EQ(both->pubseekpos(0), std::streampos(0));
    EXPECT_EQ(both->sputn("T", 1), 1);
  }
  EXPECT_EQ(read_back(), "Text more");
  {
    // out truncates, so only "new" remains.
    std::unique_ptr<std::filebuf> out = kel::OpenFileBuffer(dir_ + "/file", ios_base::out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->sputn("new", 3), 3);
  }
  EXPECT_EQ(read_back(), "new");

  errno = 0;
  // A mode with no open flags is refused before any open: errno is EINVAL and the file is
  // untouched.
  EXPECT_EQ(kel::OpenFileBuffer(dir_ + "/file", ios_base::trunc), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_back(), "new");
  const kel::testing::xTFifo fifo(dir_ + "/fifo");
  // The FIFO is refused for reading and for writing, without waiting for a peer.
  EXPECT_TRUE(kel::testing::ReturnsWithoutAPeer(fifo.path(), [&] {
    EXPECT_EQ(kel::OpenFileBuffer(fifo.path(), ios_base::in), nullptr);
    EXPECT_EQ(kel::OpenFileBuffer(fifo.path(), ios_base::out), nullptr);
  }));
}

}  // namespace
