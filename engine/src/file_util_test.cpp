// Whole-file locks: the waiters of one process take turns, a writer that
// waits keeps new readers out until it has had its turn, and every wait
// ends within its bound.
// Folder listings kept between lookups.
#include "engine/src/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "engine/src/table_file.h"
#include "engine/src/table_test_util.h"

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

// Turns within one process: a reader that comes while a writer waits goes
// after that writer and before a writer that comes after the reader, and
// that writer waits for the reader. With readers waiting until no writer
// waits, a second writer would keep the reader out.
TEST_F(FileLockTest, WaitersOfOneProcessTakeTurns) {
  UniqueFd first_reader = Open(), writer = Open(), reader = Open(), late_writer = Open();
  LockWholeFile(first_reader.get(), false, 0ms, "t");
  auto wrote = std::async(std::launch::async, [&] { return LockCode(writer.get(), true, 20s); });
  ASSERT_TRUE(AwaitWaitingWritersForTesting(writer.get(), 1, 20s));
  auto read = std::async(std::launch::async, [&] { return LockCode(reader.get(), false, 5s); });
  ASSERT_TRUE(AwaitWaitingReadersForTesting(reader.get(), 1, 20s));
  auto late_wrote = std::async(std::launch::async, [&] { return LockCode(late_writer.get(), true, 20s); });
  ASSERT_TRUE(AwaitWaitingWritersForTesting(writer.get(), 2, 20s));
  first_reader.Reset();
  EXPECT_EQ(wrote.get(), 0);
  writer.Reset();
  EXPECT_EQ(read.get(), 0);  // before the late writer
  EXPECT_EQ(WaitingWritersForTesting(reader.get()), 1);
  reader.Reset();
  EXPECT_EQ(late_wrote.get(), 0);
}

TEST_F(FileLockTest, AWriterThatGivesUpLetsReadersIn) {
  UniqueFd reader = Open(), writer = Open(), late_reader = Open();
  LockWholeFile(reader.get(), false, 0ms, "t");
  EXPECT_EQ(LockCode(writer.get(), true, 20ms), kErrTableLocked);
  EXPECT_EQ(WaitingWritersForTesting(writer.get()), 0);
  EXPECT_EQ(LockCode(late_reader.get(), false, 0ms), 0);
}

// Readers of another process that keep coming, always one of them holding
// the file (each new one takes it before the one before lets go), do not
// keep a writer out: once the writer waits, the next reader is refused and
// the writer gets in.
TEST_F(FileLockTest, ReadersOfAnotherProcessDoNotStarveAWriter) {
  int held[2], stop[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code: 0 a reader was refused while the writer waited, 1 none was,
    // 2 no first lock, 3 no word from the parent in time.
    ::close(held[0]);
    ::close(stop[1]);
    UniqueFd reading = Open();
    if (LockCode(reading.get(), false, 5s) != 0) ::_exit(2);
    if (::write(held[1], "h", 1) != 1) ::_exit(3);
    bool refused = false;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) ::_exit(refused ? 0 : 1);
      if (std::chrono::steady_clock::now() > end) ::_exit(3);
      UniqueFd next = Open();
      if (!TryLockWholeFile(next.get(), false)) {
        // Kept out: the writer waits. Let it in, then read again after it.
        refused = true;
        reading.Reset();
        if (LockCode(next.get(), false, 30s) != 0) ::_exit(3);
      }
      reading = std::move(next);
    }
  }
  ::close(held[1]);
  ::close(stop[0]);
  pollfd p{held[0], POLLIN, 0};
  char c = 0;
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  UniqueFd writer = Open();
  EXPECT_FALSE(TryLockWholeFile(writer.get(), true)) << "no reader held the file";
  EXPECT_EQ(LockCode(writer.get(), true, 10s), 0);
  writer.Reset();
  ASSERT_EQ(::write(stop[1], "s", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(held[0]);
  ::close(stop[1]);
}

uint16_t OpenCode(const std::string& path, OpenMode mode, std::chrono::milliseconds wait, std::string* text = nullptr) {
  try {
    OpenLockedFile(path, mode, std::chrono::steady_clock::now() + wait);
    return 0;
  } catch (const TableError& e) {
    if (text) *text = e.what();
    return e.code();
  }
}

// The one open of a table file for both formats: what it gives beside a
// lock another descriptor holds, and for files it must not open.
TEST_F(FileLockTest, OpenLockedFileGivesTheLockOrOneErrorWithinItsBound) {
  const std::string outside = dir_ + "-outside.dbf";
  std::ofstream(outside) << "x";
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/link.dbf").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.dbf").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::optional<OpenMode> held;  // a lock held by another descriptor
    OpenMode mode;
    uint16_t code;
    const char* text;
  };
  const Case cases[] = {
      {"t.dbf", OpenMode::Read, OpenMode::Read, 0, ""},
      {"t.dbf", std::nullopt, OpenMode::Write, 0, ""},
      {"t.dbf", OpenMode::Read, OpenMode::Write, kErrTableLocked, "table locked: t.dbf"},
      {"t.dbf", OpenMode::Write, OpenMode::Read, kErrTableLocked, "table locked: t.dbf"},
      {"t.dbf", OpenMode::Write, OpenMode::Write, kErrTableLocked, "table locked: t.dbf"},
      {"missing.dbf", std::nullopt, OpenMode::Read, kErrNoSuchTable, "table missing.dbf does not exist"},
      {"link.dbf", std::nullopt, OpenMode::Read, kErrOutsideFolder, "outside the database folder"},
      {"fifo.dbf", std::nullopt, OpenMode::Write, kErrBadFile, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mode == OpenMode::Write ? " for writing" : " for reading"));
    UniqueFd holder;
    if (c.held) holder = OpenLockedFile(dir_ + "/" + c.name, *c.held, std::chrono::steady_clock::now());
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenCode(dir_ + "/" + c.name, c.mode, 100ms, &text), c.code);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    if (c.code == kErrTableLocked) {
      // It waited its bound and gave up: no hang, and the holder keeps its lock.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      EXPECT_EQ(OpenCode(dir_ + "/" + c.name, *c.held, 0ms), *c.held == OpenMode::Read ? 0 : kErrTableLocked);
    }
  }
  std::filesystem::remove(outside);
}

TEST_F(FileLockTest, AWriterWaitingInOpenLockedFileStopsNewReaders) {
  UniqueFd reader = OpenLockedFile(path_, OpenMode::Read, std::chrono::steady_clock::now());
  auto writer = std::async(std::launch::async, [&] {
    return OpenLockedFile(path_, OpenMode::Write, std::chrono::steady_clock::now() + 20s);
  });
  UniqueFd probe = Open();
  for (int i = 0; i < 20000 && WaitingWritersForTesting(probe.get()) == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(WaitingWritersForTesting(probe.get()), 1);
  EXPECT_EQ(OpenCode(path_, OpenMode::Read, 50ms), kErrTableLocked);
  reader.Reset();
  UniqueFd written = writer.get();
  EXPECT_EQ(OpenCode(path_, OpenMode::Read, 0ms), kErrTableLocked);
  written.Reset();
  EXPECT_EQ(OpenCode(path_, OpenMode::Read, 0ms), 0);
}

// A table replaced by a rename while a writer waited for it: the writer
// gets the file that the path names now, not the one it waited for.
TEST_F(FileLockTest, OpenLockedFileTakesTheFileThatReplacedTheOneItWaitedFor) {
  UniqueFd reader = OpenLockedFile(path_, OpenMode::Read, std::chrono::steady_clock::now());
  auto writer = std::async(std::launch::async, [&] {
    return OpenLockedFile(path_, OpenMode::Write, std::chrono::steady_clock::now() + 20s);
  });
  for (int i = 0; i < 20000 && WaitingWritersForTesting(reader.get()) == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(WaitingWritersForTesting(reader.get()), 1);
  std::ofstream(dir_ + "/new") << "new";
  ASSERT_EQ(::rename((dir_ + "/new").c_str(), path_.c_str()), 0);
  reader.Reset();
  UniqueFd written = writer.get();
  struct stat by_fd, by_path;
  ASSERT_EQ(::fstat(written.get(), &by_fd), 0);
  ASSERT_EQ(::stat(path_.c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
}

bool Lists(const std::string& dir, const std::string& name) {
  const auto listing = ListFolderCached(dir);
  return std::find(listing->names.begin(), listing->names.end(), name) != listing->names.end();
}

// A folder's listing is kept while the folder stays as it was, and every
// change by any program shows at the next lookup: after a quiet spell (the
// folder's stamps move) and within one tick of the clock (they may not).
TEST_F(FileLockTest, AKeptListingSeesEveryChangeOfItsFolder) {
  std::this_thread::sleep_for(FolderStampGranularity(dir_) + 10ms);
  const auto first = ListFolderCached(dir_);
  EXPECT_EQ(ListFolderCached(dir_), first) << "a folder that stayed as it was is not listed again";
  for (bool quiet : {true, false}) {
    // A quiet spell leaves a listing that stands until the folder's stamps move.
    auto settle = [&] {
      if (!quiet) return;
      std::this_thread::sleep_for(FolderStampGranularity(dir_) + 10ms);
      ListFolderCached(dir_);
    };
    const char* when = quiet ? " after a quiet spell" : " in the same tick";
    for (int i = 0; i < (quiet ? 3 : 20); ++i) {
      const std::string name = "n" + std::to_string(i) + ".dbf";
      settle();
      std::ofstream(dir_ + "/" + name) << "x";
      ASSERT_TRUE(Lists(dir_, name)) << name << when;
      settle();
      ::unlink((dir_ + "/" + name).c_str());
      ASSERT_FALSE(Lists(dir_, name)) << name << when;
    }
  }
  EXPECT_EQ(ListFolderCached(dir_)->WithStem("T"), std::vector<std::string>{"t.dbf"});
}

// A listing that cannot be taken whole, because its open fails (a full
// descriptor table) or its read does, is an I/O error naming the folder,
// never an empty folder, and is not kept: the next lookup lists the folder
// as it is, also when the folder had been quiet long enough for a listing
// of it to be kept.
TEST_F(FileLockTest, AListingThatFailsIsAnErrorAndIsNotKept) {
  const auto folder = Folder::Open(dir_);
  for (FileCall failing : {FileCall::Open, FileCall::Read}) {
    for (bool cached : {true, false}) {
      SCOPED_TRACE(std::string(failing == FileCall::Open ? "open" : "read") + (cached ? ", kept listing" : ", listing"));
      std::this_thread::sleep_for(FolderStampGranularity(dir_) + 10ms);
      std::ofstream(dir_ + "/n.dbf") << "x";  // the kept listing is out of date
      std::this_thread::sleep_for(FolderStampGranularity(dir_) + 10ms);
      SetFileFaultForTesting([&](FileCall c, const std::string& name) {
        return c == failing && name == dir_ ? (c == FileCall::Open ? EMFILE : EIO) : 0;
      });
      try {
        if (cached)
          ListFolderCached(*folder);
        else
          ListFolder(*folder);
        ADD_FAILURE() << "a listing that failed gave names";
      } catch (const TableError& e) {
        EXPECT_EQ(e.code(), kErrIo);
        EXPECT_NE(std::string(e.what()).find(dir_), std::string::npos) << e.what();
      }
      SetFileFaultForTesting(nullptr);
      EXPECT_TRUE(Lists(dir_, "n.dbf"));
      EXPECT_TRUE(Lists(dir_, "t.dbf"));
      ::unlink((dir_ + "/n.dbf").c_str());
    }
  }
}

}  // namespace
}  // namespace engine
