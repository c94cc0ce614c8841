// Log file stream: file creation with its header, record layout, refusals,
// and records of several threads that never mix.
#include "kel/core/log/log_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kel/core/fd/unique_fd.h"
#include "kel/core/path/path.h"
#include "kel/core/testing/fifo.h"

namespace kel {
namespace {

class LogStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array; each
    // test gets its own fresh folder, and the log name inside it does not exist yet.
    char tmpl[] = "/tmp/kel_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    name_ = dir_ + "/test.log";
  }
  void TearDown() override {
    // Gives the log back its read bit in case a test left it write-only; the call's result is
    // ignored because some tests never create the file.
    chmod(name_.c_str(), 0644);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Reads in binary so CR LF pairs reach the comparisons unchanged; a file that is missing reads
  // as an empty string.
  std::string Bytes() {
    std::ifstream in(name_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Goes through the full Factory with the fixture's name as wide text; a null traits pointer gets
  // the default traits.
  xILogFileStream* Make(const std::wstring& header, bool date, bool time, xILogTraits* traits = nullptr) {
    return xILogFileStream::Factory(Utf8ToUtf16(name_), header, date, time, traits);
  }
  // One record with one field; when begin_record refuses, the guard is false and nothing is
  // written or ended.
  static void Record(xILogFileStream* log, const char* text) {
    xTLogRecordGuard guard(log);
    if (guard) guard->write(text);
  }
  std::string dir_, name_;
};

TEST_F(LogStream, FirstRecordCreatesTheFileWithItsHeader) {
  // The expected bytes assert that the default narrowing turns U+0416 into the single byte 0xC6.
  std::unique_ptr<xILogFileStream> log(Make(L"Header \x0416", false, false));
  EXPECT_FALSE(std::ifstream(name_).is_open());  // nothing before the first record
  Record(log.get(), "one");
  Record(log.get(), "two");
  EXPECT_EQ(Bytes(), "Header \xC6\r\none\r\ntwo\r\n");

  // The next record's open then fails with ENOENT, so the file is created with the header again
  // rather than appended to.
  std::remove(name_.c_str());  // deleted between records: made again, header first
  Record(log.get(), "three");
  EXPECT_EQ(Bytes(), "Header \xC6\r\nthree\r\n");
}

TEST_F(LogStream, EmptyHeaderAndStamps) {
  std::unique_ptr<xILogFileStream> log(Make(L"", true, true));
  Record(log.get(), "x");
  std::regex line("\\d\\d\\.\\d\\d\\.\\d\\d\\d\\d\t\\d\\d:\\d\\d:\\d\\d:\\d\\d\tx\r\n");
  EXPECT_TRUE(std::regex_match(Bytes(), line)) << Bytes();
  // The flag applies from the next record on; removing the file leaves that record's line alone to
  // match.
  log->set_date_stamp(false);
  EXPECT_FALSE(log->date_stamp());
  EXPECT_TRUE(log->time_stamp());
  std::remove(name_.c_str());
  Record(log.get(), "y");
  EXPECT_TRUE(std::regex_match(Bytes(), std::regex("\\d\\d:\\d\\d:\\d\\d:\\d\\d\ty\r\n"))) << Bytes();
}

TEST_F(LogStream, FileNameFactoryWritesStampsAndNoHeader) {
  // The one-argument Factory gives no header and turns both stamps on.
  std::unique_ptr<xILogFileStream> log(xILogFileStream::Factory(Utf8ToUtf16(name_)));
  EXPECT_EQ(log->header(), L"");
  EXPECT_TRUE(log->date_stamp());
  EXPECT_TRUE(log->time_stamp());
  Record(log.get(), "first");  // the first line of a new file is the record
  Record(log.get(), "second");  // and an existing file is appended to
  std::regex lines(
      "\\d\\d\\.\\d\\d\\.\\d{4}\t\\d\\d:\\d\\d:\\d\\d:\\d\\d\tfirst\r\n"
      "\\d\\d\\.\\d\\d\\.\\d{4}\t\\d\\d:\\d\\d:\\d\\d:\\d\\d\tsecond\r\n");
  EXPECT_TRUE(std::regex_match(Bytes(), lines)) << Bytes();
}

TEST_F(LogStream, FieldTexts) {
  // With both stamps off, the file holds only the written fields.
  std::unique_ptr<xILogFileStream> log(Make(L"", false, false));
  {
    xTLogRecordGuard guard(log.get());
    ASSERT_TRUE(guard);
    guard->write(static_cast<unsigned short>(65535));
    guard->write('\t');
    // Doubles use general format with six significant digits: 0.1 stays "0.1", and 1234567.0
    // rounds to 1.23457 and is written as "1.23457e+06".
    guard->write(0.1);
    guard->write('\t');
    guard->write(-7);
    guard->write('\t');
    guard->write(4294967295u);
    guard->write('\t');
    guard->write(1234567.0);
    guard->write('\t');
    guard->write(std::wstring{L'a', 0x0416, 0x4E00});  // no byte in 1251: the replacement
    guard->write('\t');
    // The LF inside the text becomes CR LF; the null pointers after it add nothing, and end_record
    // adds the final CR LF.
    guard->write(std::string("line\nbreak"));
    guard->write(static_cast<const char*>(nullptr));
    guard->write(static_cast<const wchar_t*>(nullptr));
  }
  EXPECT_EQ(Bytes(), "65535\t0.1\t-7\t4294967295\t1.23457e+06\ta\xC6?\tline\r\nbreak\r\n");
}

TEST_F(LogStream, ExistingFileIsAppendedEvenWhenUnreadable) {
  // A file that already exists, even with content, must never get the header or be truncated.
  std::ofstream(name_, std::ios::binary) << "kept\r\n";
  // The stream opens the file write-only, so a file it cannot read is still appended to.
  ASSERT_EQ(chmod(name_.c_str(), 0200), 0);  // write only
  std::unique_ptr<xILogFileStream> log(Make(L"Header", false, false));
  Record(log.get(), "new");
  chmod(name_.c_str(), 0644);
  EXPECT_EQ(Bytes(), "kept\r\nnew\r\n");  // no header, nothing lost

  // Truncating leaves an empty file that still exists, so the open succeeds without creating and
  // no header is written.
  std::ofstream(name_, std::ios::trunc);  // an existing empty file gets no header either
  Record(log.get(), "only");
  EXPECT_EQ(Bytes(), "only\r\n");
}

TEST_F(LogStream, RefusedRecordsLeaveTheLockFree) {
  // With the folder missing, every open fails with ENOENT, so begin_record must return false and
  // release the mutex it took.
  std::unique_ptr<xILogFileStream> log(
      xILogFileStream::Factory(Utf8ToUtf16(dir_ + "/missing/x.log"), L"H", true, true));
  {
    xTLogRecordGuard guard(log.get());
    EXPECT_FALSE(guard);
  }
  std::atomic<bool> done{false};
  // The check needs another thread because the mutex is recursive: this thread could take it again
  // even if it were still held.
  std::thread other([&] {
    log->set_header(L"from another thread");  // would block if the lock were held
    done = true;
  });
  other.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(log->header(), L"from another thread");

  // With a null stream, begin_record is never called and the guard stays empty.
  xTLogRecordGuard none(static_cast<xILogFileStream*>(nullptr));
  EXPECT_FALSE(none);
}

// A log named on purpose at a device is written; one at a FIFO, a socket or
// a folder (a name another user could have taken) is refused without a wait,
// also when something reads the FIFO.
TEST_F(LogStream, OnlyFilesAndDevicesAreWrittenAndNothingWaits) {
  const testing::xTFifo fifo(dir_ + "/fifo.log");
  ASSERT_EQ(symlink(fifo.path().c_str(), (dir_ + "/link.log").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder.log").c_str(), 0755), 0);
  struct Case {
    std::string name;
    bool reader;
    bool written;
  };
  // Of the five cases, only /dev/null, a character device, passes the file-type check; the FIFO
  // (with or without a reader), the link to it and the folder must all be refused.
  const Case cases[] = {
      {fifo.path(), false, false},          {fifo.path(), true, false}, {dir_ + "/link.log", false, false},
      {dir_ + "/folder.log", false, false}, {"/dev/null", false, true},
  };
  for (const Case& c : cases) {
    // O_NONBLOCK lets the read end open at once even though no writer exists yet.
    UniqueFd reader(c.reader ? open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    ASSERT_EQ(static_cast<bool>(reader), c.reader);
    std::unique_ptr<xILogFileStream> log(xILogFileStream::Factory(Utf8ToUtf16(c.name), L"Header", true, true));
    // Starts opposite to the expected result, so the check below fails if the lambda never ran.
    bool began = !c.written;
    EXPECT_TRUE(testing::ReturnsWithoutAPeer(fifo.path(), [&] {
      xTLogRecordGuard guard(log.get());
      began = static_cast<bool>(guard);
      if (guard) guard->write("entry");
    })) << c.name << (c.reader ? " with a reader" : "");
    EXPECT_EQ(began, c.written) << c.name << (c.reader ? " with a reader" : "");
    char byte = 0;
    if (reader) {
      // A non-blocking read from a FIFO with no writer returns 0, and with no data -1; a byte here
      // would mean the stream wrote into the FIFO.
      EXPECT_LE(read(reader.get(), &byte, 1), 0) << "written into the FIFO";
    }
  }
}

// Counts each after_close through the caller's counter; allow starts false, so records are refused
// until the test sets it.
class RefusingTraits : public xTDefaultLogTraits {
 public:
  explicit RefusingTraits(int* closes) : closes_(closes) {}
  bool can_open(xILogFileStream*) override { return allow; }
  void after_close(xILogFileStream*) override { ++*closes_; }
  bool allow = false;

 private:
  int* closes_;
};

TEST_F(LogStream, TraitsDecideAndHearTheClose) {
  int closes = 0;
  auto* traits = new RefusingTraits(&closes);
  std::unique_ptr<xILogFileStream> log(Make(L"", false, false, traits));
  Record(log.get(), "refused");
  EXPECT_EQ(closes, 0);  // no end_record for a refused record
  // The refusal comes before any open, so the log file is never created.
  EXPECT_FALSE(std::ifstream(name_).is_open());
  traits->allow = true;
  Record(log.get(), "taken");
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(Bytes(), "taken\r\n");
}

class ThrowingTraits : public xTDefaultLogTraits {
 public:
  // Throws while fail is set; once cleared, it writes no date at all, which is why only the tab
  // after the date appears in the later record.
  void write_date(xILogFileStream*) override {
    if (fail) throw std::runtime_error("clock");
  }
  bool fail = true;
};

TEST_F(LogStream, ExceptionInBeginRecordClosesAndUnlocks) {
  auto* traits = new ThrowingTraits();
  std::unique_ptr<xILogFileStream> log(Make(L"", true, false, traits));
  // The exception leaves begin_record after the file was opened; the catch there closes the file,
  // and the scoped lock releases the mutex.
  EXPECT_THROW(Record(log.get(), "lost"), std::runtime_error);
  traits->fail = false;
  // Another thread, because the recursive mutex would let this thread in regardless.
  std::thread other([&] { Record(log.get(), "next"); });  // the lock is free
  other.join();
  EXPECT_EQ(Bytes(), "\tnext\r\n");  // the file was closed again, so this record opened it
}

TEST_F(LogStream, NestedRecordOnOneThreadIsRefused) {
  std::unique_ptr<xILogFileStream> log(Make(L"", false, false));
  {
    xTLogRecordGuard outer(log.get());
    ASSERT_TRUE(outer);
    outer->write("outer");
    {
      // On the owning thread the recursive lock is taken again, but fd_ is already open, so the
      // inner record is refused and releases only its own lock level.
      xTLogRecordGuard inner(log.get());
      EXPECT_FALSE(inner);
    }
    // The getter locks the same recursive mutex again without deadlock.
    EXPECT_EQ(log->file_name(), Utf8ToUtf16(name_));  // guarded getter under the open record
    outer->write(" still");
  }
  // The outer record still held the lock until its end: another thread gets in now.
  std::thread other([&] { Record(log.get(), "after"); });
  other.join();
  EXPECT_EQ(Bytes(), "outer still\r\nafter\r\n");
}

TEST_F(LogStream, RecordsOfManyThreadsNeverMix) {
  std::unique_ptr<xILogFileStream> log(Make(L"HEADER", true, true));
  // Eight threads each write 150 records, with one header expected before all 1200 of them.
  const int kThreads = 8, kRecords = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        xTLogRecordGuard guard(log.get());
        if (!guard) continue;
        guard->write("thread");
        guard->write('\t');
        guard->write(t);
        guard->write('\t');
        guard->write(std::wstring(40, static_cast<wchar_t>(L'a' + t)));
        guard->write('\t');
        guard->write(i);
      }
    });
  }
  for (auto& th : threads) th.join();

  // getline splits at LF, so each line keeps its CR, which the patterns therefore expect.
  std::istringstream in(Bytes());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "HEADER\r");
  std::regex record(
      "\\d\\d\\.\\d\\d\\.\\d{4}\t\\d\\d:\\d\\d:\\d\\d:\\d\\d\tthread\t([0-7])\t([a-h]{40})\t(\\d+)\r");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), std::string(40, static_cast<char>('a' + t)));
    // Within one thread, record numbers must appear in order, with none missing.
    EXPECT_EQ(std::stoi(m[3]), next[t]++);  // each thread's records in its own order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

// Streams of one file in this process and in another (a log equal to the
// trace file, two loggers of one program) start together on a missing file
// and write records far larger than any stream buffer: one header, at the
// top, and every record whole.
TEST_F(LogStream, StreamsOfOneFileInSeveralProcessesAppendWholeRecords) {
  // Three threads here plus one child process, each with its own stream, write 8 records of 20000
  // payload bytes per round, over 6 rounds.
  const int kThreads = 3, kRecords = 8, kRounds = 6;
  const std::size_t kPayload = 20000;
  // Separate streams share no mutex, so only the single O_APPEND write per record keeps records
  // whole.
  auto write_records = [&](int writer) {
    std::unique_ptr<xILogFileStream> log(Make(L"HEADER", true, true));
    for (int i = 0; i < kRecords; ++i) {
      xTLogRecordGuard guard(log.get());
      if (!guard) continue;
      guard->write('w');
      guard->write(writer);
      guard->write('\t');
      guard->write(i);
      guard->write('\t');
      guard->write(std::string(kPayload / 2, static_cast<char>('a' + writer)));
      // The narrow and wide halves give the same letter, so the payload is 20000 copies of it.
      guard->write(std::wstring(kPayload / 2, static_cast<wchar_t>(L'a' + writer)));
    }
  };
  std::regex record(
      "\\d\\d\\.\\d\\d\\.\\d{4}\t\\d\\d:\\d\\d:\\d\\d:\\d\\d\tw(\\d)\t(\\d+)\t");
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts with no file, so every writer races to create it and exactly one header
    // must result.
    std::remove(name_.c_str());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child closes its copy of the write end; otherwise its read would never see end-of-file
      // when the parent closes its own.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // wait for the start: the pipe closes
      write_records(kThreads);
      // _exit ends the child without running the parent's exit handlers or test teardown a second
      // time.
      _exit(0);
    }
    close(go[0]);
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!start.load()) std::this_thread::yield();
        write_records(t);
      });
    }
    close(go[1]);
    start = true;
    for (auto& th : threads) th.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::istringstream in(Bytes());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "HEADER\r") << "round " << round;
    std::map<int, int> next;
    int count = 0;
    while (std::getline(in, line)) {
      // The stamps and numbers by pattern, the long payload by comparison.
      const std::size_t tab = line.rfind('\t');
      std::smatch m;
      const std::string head = line.substr(0, tab == std::string::npos ? 0 : tab + 1);
      ASSERT_TRUE(std::regex_match(head, m, record))
          << "round " << round << ": torn record of " << line.size() << " bytes: "
          << line.substr(0, 60);
      const int writer = std::stoi(m[1]);
      ASSERT_EQ(line.substr(tab + 1), std::string(kPayload, static_cast<char>('a' + writer)) + "\r")
          << "round " << round << ": torn record";
      EXPECT_EQ(std::stoi(m[2]), next[writer]++);
      ++count;
    }
    // Four writers times 8 records gives 32 whole records per round.
    ASSERT_EQ(count, (kThreads + 1) * kRecords) << "round " << round;
  }
}

}  // namespace
}  // namespace kel
