// Ini file: parsing rules, typed getters, save-back that keeps the file.
#include "kel/core/ini/ini_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kel/core/path/path.h"
#include "kel/core/testing/fifo.h"
#include "kel/core/testing/unprivileged.h"

namespace kel {
namespace {

// Sets one resource limit for its lifetime; the old one comes back on every
// way out of a test, a failed assertion included.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    saved_ok_ = getrlimit(resource_, &saved_) == 0;
    rlimit tight = saved_;
    tight.rlim_cur = soft;
    set_ok_ = saved_ok_ && setrlimit(resource_, &tight) == 0;
  }
  ~ScopedLimit() {
    if (set_ok_) setrlimit(resource_, &saved_);
  }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;
  bool ok() const { return set_ok_; }

 private:
  int resource_;
  rlimit saved_{};
  bool saved_ok_ = false;
  bool set_ok_ = false;
};

// A write past the file-size limit fails with EFBIG instead of killing the
// process, for as long as the guard lives.
class ScopedIgnoreSigxfsz {
 public:
  ScopedIgnoreSigxfsz() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ok_ = sigaction(SIGXFSZ, &ignore, &saved_) == 0;
  }
  ~ScopedIgnoreSigxfsz() {
    if (ok_) sigaction(SIGXFSZ, &saved_, nullptr);
  }
  ScopedIgnoreSigxfsz(const ScopedIgnoreSigxfsz&) = delete;
  ScopedIgnoreSigxfsz& operator=(const ScopedIgnoreSigxfsz&) = delete;
  bool ok() const { return ok_; }

 private:
  struct sigaction saved_ {};
  bool ok_ = false;
};

class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel_ini_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    name_ = dir_ + "/t.ini";
  }
  void TearDown() override {
    chmod(name_.c_str(), 0644);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void Put(const std::string& bytes) { std::ofstream(name_, std::ios::binary) << bytes; }
  std::string Bytes() {
    std::ifstream in(name_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::unique_ptr<xTIniFile> Open() { return std::make_unique<xTIniFile>(Utf8ToUtf16(name_)); }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_, name_;
};

TEST_F(IniFile, ParsingRules) {
  Put("orphan=0\r\n"
      "[A]\r\n"
      "x=1\r\n"
      "X=2\r\n"
      "; note=3\r\n"
      " ; key=4\r\n"
      "  [ b ]  \r\n"
      "port = 80 ; web = yes\r\n"
      "[broken\r\n"
      "  =nokey\r\n"
      "just text\r\n"
      "[a]\r\n"
      "y=2\r\n"
      "\t \r\n"
      "z\t=\t\tlast\t");
  auto ini = Open();
  EXPECT_EQ(ini->get_string("A", "x", L"d"), L"1");
  EXPECT_EQ(ini->get_string("a", "X", L"d"), L"1");  // the first occurrence wins
  EXPECT_EQ(ini->get_string("A", "y", L"d"), L"2");  // [a] continues [A]
  EXPECT_EQ(ini->get_string("a", "z", L"d"), L"last");
  EXPECT_EQ(ini->get_string("A", "; note", L"d"), L"d");  // comment in column 1
  EXPECT_EQ(ini->get_string("A", "; key", L"d"), L"4");  // blank first: a key
  EXPECT_EQ(ini->get_string("", "orphan", L"d"), L"d");  // before any section
  EXPECT_EQ(ini->get_string("B", "port", L"d"), L"80 ; web = yes");
  EXPECT_EQ(ini->get_string("b", "[broken", L"d"), L"d");
  EXPECT_EQ(ini->get_string(L"b", L"port", L"d"), L"80 ; web = yes");
  EXPECT_EQ(ini->get_string(static_cast<const char*>(nullptr), nullptr, L"d"), L"d");
  std::vector<std::wstring> keys;
  ini->get_keys("a", keys);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"x", L"; key", L"y", L"z"}));
  ini->get_keys("none", keys);
  EXPECT_TRUE(keys.empty());
}

TEST_F(IniFile, TypedGetters) {
  Put("[S]\nn=42\nneg=-7\nbig=2147483648\nmixed=12ab\nyes=yes\non=On\nzero=0\nword=maybe\nlead= 5\n");
  auto ini = Open();
  struct IntCase {
    const char* key;
    int want;
  } ints[] = {{"n", 42}, {"neg", -7}, {"big", -1}, {"mixed", -1}, {"missing", -1}, {"lead", 5}};
  for (const IntCase& c : ints) EXPECT_EQ(ini->get_int("S", c.key, -1), c.want) << c.key;
  struct BoolCase {
    const char* key;
    bool def;
    bool want;
  } bools[] = {{"yes", false, true}, {"on", false, true}, {"zero", true, false}, {"n", false, true},
               {"word", true, true}, {"word", false, false}, {"missing", true, true}};
  for (const BoolCase& c : bools) EXPECT_EQ(ini->get_bool("S", c.key, c.def), c.want) << c.key;
  EXPECT_EQ(ini->get_int("Missing", "n", 9), 9);
}

TEST_F(IniFile, SaveKeepsUntouchedLinesAndEncoding) {
  const std::string original =
      "; comment\r\n[Server]\r\nport = 80 ; web\r\nempty=\r\nblank =   \r\nodd line\r\n\r\n[Other]\r\nk=v\r\n";
  Put(original);
  {
    auto ini = Open();
    ini->set_string("Server", "port", L"80 ; web");  // the present value: no save
  }
  EXPECT_EQ(Bytes(), original);
  {
    auto ini = Open();
    ini->set_string("server", "PORT", L"81");
    ini->set_string("Server", "empty", L"e");
    ini->set_string("Server", "blank", L"b");
    ini->set_string("Server", "added", L"\x0416");  // after the section's last key from the file
    ini->set_string("Other", "k2", L"v2");
  }
  EXPECT_EQ(Bytes(),
            "; comment\r\n[Server]\r\nport = 81\r\nempty=e\r\nblank =   b\r\nadded = \xC6\r\nodd line\r\n\r\n"
            "[Other]\r\nk=v\r\nk2 = v2\r\n");  // still ANSI: Cyrillic in 1251
}

TEST_F(IniFile, NewSectionsGoAfterTrailingBlanksAreRemoved) {
  Put("[A]\r\nx=1\r\n\r\n  \r\n\r\n");
  {
    auto ini = Open();
    ini->set_string("New", "b", L"2");
    ini->set_string("New", "a", L"1");
    ini->set_string("Newer", "c", L"3");
    std::vector<std::wstring> keys;
    ini->get_keys("New", keys);
    EXPECT_EQ(keys.size(), 2u);
  }
  EXPECT_EQ(Bytes(), "[A]\r\nx=1\r\n\r\n[New]\r\nb = 2\r\na = 1\r\n\r\n[Newer]\r\nc = 3\r\n");
}

TEST_F(IniFile, LineBreaksInAValueStayOnItsLine) {
  Put("[A]\r\nx=1\r\n[B]\r\nk=keep\r\n");
  {
    auto ini = Open();
    ini->set_string("A", "x", L"one\r\n[B]\r\nk=lost");
    ini->set_string("A", "y", L"two\n[C]");
    ini->set_string("D", "z", L"\nthree");
  }
  EXPECT_EQ(Bytes(), "[A]\r\nx=one  [B]  k=lost\r\ny = two [C]\r\n[B]\r\nk=keep\r\n\r\n[D]\r\nz =  three\r\n");
  auto ini = Open();
  EXPECT_EQ(ini->get_string("B", "k", L"d"), L"keep");
  EXPECT_EQ(ini->get_string("C", "z", L"d"), L"d");
}

TEST_F(IniFile, LineEndsAfterLoadAndSave) {
  Put("[A]\nx=1");  // no trailing line end
  {
    auto ini = Open();
    ini->set_string("A", "x", L"2");
  }
  EXPECT_EQ(Bytes(), "[A]\r\nx=2\r\n");
  {
    auto ini = Open();
    ini->set_string("A", "x", L"3");
  }
  EXPECT_EQ(Bytes(), "[A]\r\nx=3\r\n");  // exactly one line end, no empty line added
}

TEST_F(IniFile, NewFileIsUtf8AndUnicodeFilesStayUnicode) {
  {
    auto ini = Open();
    EXPECT_EQ(ini->get_string("A", "x", L"d"), L"d");
    ini->set_string("A", "x", L"\x0416");
  }
  EXPECT_EQ(Bytes(), "\xEF\xBB\xBF\r\n[A]\r\nx = \xD0\x96\r\n");
  Put(std::string("\xFF\xFE[\0A\0]\0\n\0x\0=\0" "1\0", 16));
  {
    auto ini = Open();
    EXPECT_EQ(ini->get_string("A", "x", L"d"), L"1");
    ini->set_string("A", "x", L"2");
  }
  EXPECT_EQ(Bytes(), std::string("\xFF\xFE[\0A\0]\0\r\0\n\0x\0=\0" "2\0\r\0\n\0", 22));
}

TEST_F(IniFile, BrokenTextIsNeverSavedOver) {
  const std::string originals[] = {
      "\xEF\xBB\xBF[A]\r\nx=1\r\nbad=\x80\r\n[B]\r\ny=2\r\n",
      "\xEF\xBB\xBF[A]\r\nx=1\r\ncut=\xE2\x82",  // a character cut off by the end
  };
  for (const std::string& original : originals) {
    Put(original);
    {
      auto ini = Open();
      EXPECT_EQ(ini->get_string("A", "x", L"d"), L"1");
      EXPECT_EQ(ini->get_string("B", "y", L"d"), L"d");  // not reached
      ini->set_string("A", "x", L"changed");
    }
    EXPECT_EQ(Bytes(), original);  // the unread lines survive
  }
}

TEST_F(IniFile, UnreadableFileIsNeverSavedOver) {
  // As a user without privileges, who owns the file and its folder, so
  // that the save could replace the file: only reading it is denied.
  Put("[A]\r\nx=1\r\n");
  const auto user = testing::UnprivilegedUser();
  ASSERT_EQ(chown(dir_.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chown(name_.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chmod(name_.c_str(), 0200), 0);
  std::string why;
  int first_failed = testing::RunUnprivileged(
      [&] {
        if (std::ifstream(name_).is_open()) return 1;  // the file must be unreadable
        auto ini = Open();
        ini->set_string("A", "y", L"2");
        return 0;
      },
      &why);
  chmod(name_.c_str(), 0644);
  if (first_failed < 0) GTEST_SKIP() << why;
  EXPECT_EQ(first_failed, 0) << "first failed check";
  EXPECT_EQ(Bytes(), "[A]\r\nx=1\r\n");
}

// The same with rights that read anything: the open fails for want of a
// free descriptor, while the file plainly exists.
TEST_F(IniFile, FileThatCouldNotBeOpenedIsNeverSavedOver) {
  Put("[A]\r\nx=1\r\n");
  // The sanitizers' type checks need descriptors of their own the first time
  // they meet a type: meet the stream's types before descriptors run out.
  Open().reset();
  int next_fd = dup(0);
  ASSERT_GE(next_fd, 0);
  close(next_fd);
  std::unique_ptr<xTIniFile> ini;
  {
    ScopedLimit no_more_fds(RLIMIT_NOFILE, static_cast<rlim_t>(next_fd));
    ASSERT_TRUE(no_more_fds.ok());
    ini = Open();
  }
  EXPECT_EQ(ini->get_string("A", "x", L"d"), L"d");
  ini->set_string("A", "y", L"2");
  ini.reset();
  EXPECT_EQ(Bytes(), "[A]\r\nx=1\r\n");
}

// A save that fails part-way (here the file-size limit; a full disk alike)
// leaves the old file whole and no half-written file beside it; a save that
// succeeds keeps the file's mode.
TEST_F(IniFile, FailedSaveLeavesTheOldFileWhole) {
  std::string original = "; settings\r\n[Keys]\r\n";
  for (int i = 0; i < 800; ++i) original += "key" + std::to_string(i) + "=value number " + std::to_string(i) + "\r\n";
  ASSERT_GT(original.size(), 16000u);
  Put(original);
  ASSERT_EQ(chmod(name_.c_str(), 0640), 0);
  {
    auto ini = Open();
    ini->set_string("Keys", "key799", L"changed");
    ScopedIgnoreSigxfsz no_signal;
    ASSERT_TRUE(no_signal.ok());
    ScopedLimit small_files(RLIMIT_FSIZE, 4096);
    ASSERT_TRUE(small_files.ok());
    ini.reset();
  }
  const std::string after = Bytes();
  EXPECT_EQ(after.size(), original.size());
  EXPECT_TRUE(after == original);
  EXPECT_EQ(Entries(), std::vector<std::string>{"t.ini"});
  {
    auto ini = Open();
    ini->set_string("Keys", "key799", L"changed");
  }
  std::string changed = original;
  changed.replace(changed.rfind("value number 799"), 16, "changed");
  EXPECT_TRUE(Bytes() == changed);
  EXPECT_EQ(Entries(), std::vector<std::string>{"t.ini"});
  struct stat info;
  ASSERT_EQ(stat(name_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A linked ini stays linked: the file the link names is replaced.
TEST_F(IniFile, SaveThroughALinkReplacesItsTarget) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  const std::string real = dir_ + "/real/t.ini";
  std::ofstream(real, std::ios::binary) << "[A]\r\nx=1\r\n";
  ASSERT_EQ(symlink("real/t.ini", name_.c_str()), 0);
  {
    auto ini = Open();
    ini->set_string("A", "x", L"2");
  }
  struct stat info;
  ASSERT_EQ(lstat(name_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(Bytes(), "[A]\r\nx=2\r\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"real", "t.ini"}));
}

TEST_F(IniFile, FolderInPlaceOfTheFile) {
  ASSERT_EQ(mkdir(name_.c_str(), 0755), 0);
  {
    auto ini = Open();
    EXPECT_EQ(ini->get_int("A", "x", 3), 3);
    ini->set_string("A", "x", L"1");
  }
  struct stat info;
  ASSERT_EQ(stat(name_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// A FIFO at the name (which any user who may write the folder can place)
// is never waited on: the ini reads as not read, and nothing replaces it.
TEST_F(IniFile, FifoInPlaceOfTheFileIsNeverWaitedOn) {
  const testing::xTFifo fifo(name_);
  EXPECT_TRUE(testing::ReturnsWithoutAPeer(fifo.path(), [&] {
    auto ini = Open();
    EXPECT_EQ(ini->get_string("A", "x", L"d"), L"d");
    ini->set_string("A", "x", L"1");
    EXPECT_FALSE(ini->save());
  }));
  struct stat info;
  ASSERT_EQ(lstat(name_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(Entries(), std::vector<std::string>{"t.ini"});
}

// A writable ini in a folder that its user may not write in (the folder
// root's, the file the user's): no file can be made beside it, so it is
// written in place; a size limit (a full disk alike) still fails whole.
TEST_F(IniFile, WritableFileInAnUnwritableFolderIsWrittenInPlace) {
  std::string original = "; settings\r\n[Keys]\r\n";
  for (int i = 0; i < 100; ++i) original += "key" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  Put(original);
  const auto user = testing::UnprivilegedUser();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chown(name_.c_str(), user.uid, user.gid), 0);
  const std::string beside = dir_ + "/probe";
  std::string why;
  int first_failed = testing::RunUnprivileged(
      [&] {
        if (open(beside.c_str(), O_WRONLY | O_CREAT, 0600) >= 0) return 1;  // the folder must be closed
        {
          auto ini = Open();
          ini->set_string("Keys", "key7", L"seven");
        }  // saved by the destructor
        auto ini = Open();
        if (ini->get_string("Keys", "key7", L"") != L"seven") return 2;
        ini->set_string("Keys", "key0", L"zero");
        ini->set_string("Added", "x", L"1");
        if (!ini->save()) return 3;
        if (!ini->save()) return 4;  // nothing left to save
        // Longer than the size limit allows: refused before anything changes.
        ini->set_string("Keys", "key99", std::wstring(20000, L'z'));
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) return 5;
        rlimit small{8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 6;
        if (ini->save()) return 7;
        return 0;
      },
      &why);
  if (first_failed < 0) GTEST_SKIP() << why;
  EXPECT_EQ(first_failed, 0) << "first failed check";
  std::string want = original;
  want.replace(want.find("key0=0"), 6, "key0=zero");
  want.replace(want.find("key7=7"), 6, "key7=seven");
  want += "\r\n[Added]\r\nx = 1\r\n";
  EXPECT_TRUE(Bytes() == want) << Bytes();
  EXPECT_EQ(Entries(), std::vector<std::string>{"t.ini"});
  struct stat info;
  ASSERT_EQ(stat(name_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user.uid);
}

TEST_F(IniFile, SaveSaysWhetherTheFileHoldsTheValues) {
  Put("[A]\r\nx=1\r\n");
  auto ini = Open();
  EXPECT_TRUE(ini->save());  // nothing changed
  ini->set_string("A", "x", L"2");
  EXPECT_TRUE(ini->save());
  EXPECT_EQ(Bytes(), "[A]\r\nx=2\r\n");
  // Neither beside it nor in place: a file and folder of root's, as nobody.
  ini->set_string("A", "x", L"3");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string why;
  int first_failed = testing::RunUnprivileged([&] { return ini->save() ? 1 : 0; }, &why);
  if (first_failed >= 0) {
    EXPECT_EQ(first_failed, 0) << "saved where nothing may be written";
    EXPECT_EQ(Bytes(), "[A]\r\nx=2\r\n");
  }
  // A folder that does not exist.
  auto missing = std::make_unique<xTIniFile>(Utf8ToUtf16(dir_ + "/no/such/t.ini"));
  missing->set_string("A", "x", L"1");
  EXPECT_FALSE(missing->save());
}

TEST_F(IniFile, UnwritableFolderLosesOnlyTheChanges) {
  auto ini = std::make_unique<xTIniFile>(Utf8ToUtf16(dir_ + "/no/such/t.ini"));
  ini->set_string("A", "x", L"1");
  ini.reset();  // nothing thrown, nothing made
  EXPECT_FALSE(std::ifstream(dir_ + "/no/such/t.ini").is_open());
}

}  // namespace
}  // namespace kel
