// Whole-file locks: a writer that waits keeps new readers of this process
// out until it has had its turn, and every wait ends within its bound.
#include "engine/src/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine/src/table_file.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_util_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/t.dbf";
    std::ofstream(path_) << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  UniqueFd Open() { return UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC)); }

  std::string dir_, path_;
};

uint16_t LockCode(int fd, bool exclusive, std::chrono::milliseconds wait) {
  try {
    LockWholeFile(fd, exclusive, wait, "t");
    return 0;
  } catch (const TableError& e) {
    return e.code();
  }
}

TEST_F(FileLockTest, AWaitingWriterStopsNewReadersUntilItHasHadItsTurn) {
  UniqueFd reader = Open(), writer = Open(), late_reader = Open();
  LockWholeFile(reader.get(), false, 0ms, "t");
  auto wrote = std::async(std::launch::async, [&] { return LockCode(writer.get(), true, 20s); });
  // Until the writer is queued, a reader would still get in.
  for (int i = 0; i < 20000 && WaitingWritersForTesting(writer.get()) == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(WaitingWritersForTesting(writer.get()), 1);
  EXPECT_EQ(LockCode(late_reader.get(), false, 50ms), kErrTableLocked);
  reader.Reset();
  EXPECT_EQ(wrote.get(), 0);
  EXPECT_EQ(WaitingWritersForTesting(writer.get()), 0);
  EXPECT_EQ(LockCode(late_reader.get(), false, 0ms), kErrTableLocked);  // the writer holds it
  writer.Reset();
  EXPECT_EQ(LockCode(late_reader.get(), false, 0ms), 0);
}

TEST_F(FileLockTest, AWriterThatGivesUpLetsReadersIn) {
  UniqueFd reader = Open(), writer = Open(), late_reader = Open();
  LockWholeFile(reader.get(), false, 0ms, "t");
  EXPECT_EQ(LockCode(writer.get(), true, 20ms), kErrTableLocked);
  EXPECT_EQ(WaitingWritersForTesting(writer.get()), 0);
  EXPECT_EQ(LockCode(late_reader.get(), false, 0ms), 0);
}

}  // namespace
}  // namespace engine
