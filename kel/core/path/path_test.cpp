// Path texts, the resolver hook and the containment test on real files.
#include "kel/core/path/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/core/testing/path_swap.h"
#include "kel/core/testing/unprivileged.h"

extern "C" bool PathOtherCopyToFileName(const wchar_t* path, std::string* name);

namespace kel {
namespace {

const auto npos = std::wstring::npos;

TEST(PathText, NormalizeAndEqual) {
  EXPECT_EQ(PathNormalize(L"C:/Data/X.TXT"), L"c:\\data\\x.txt");
  EXPECT_EQ(PathNormalize(L""), L"");
  EXPECT_EQ(PathNormalize(std::wstring(L"A/B\0C/D", 7)), L"a\\b");
  EXPECT_TRUE(PathEqual(L"c:\\a", L"C:/A"));
  EXPECT_FALSE(PathEqual(L"c:\\a", L"c:\\a\\"));
}

// "." and ".." go as text, before anything is looked at; at a root a ".."
// stays there.
TEST(PathText, WithoutDots) {
  const struct {
    const wchar_t* path;
    const wchar_t* want;
  } cases[] = {
      {L"D:\\..\\x", L"D:\\x"},
      {L"d:..\\x", L"d:\\x"},
      {L"D:\\a\\.\\b\\..\\..\\..\\c\\", L"D:\\c"},
      {L"D:\\", L"D:\\"},
      {L"\\\\srv\\share\\..\\x", L"\\\\srv\\share\\x"},
      {L"\\\\srv/share/a/../../..", L"\\\\srv/share"},
      {L"\\/srv\\..\\x", L"\\/srv\\..\\x"},  // the share's own name is not a climb
      {L"/etc/../srv/data", L"/srv\\data"},
      {L"/zz_missing/../../srv/./data/", L"/srv\\data"},
      {L"\\a\\..", L"\\"},
      {L"//a//b", L"/a\\b"},
      {L"a\\..\\..\\b", L"..\\b"},
      {L"..", L".."},
      {L".", L""},
      {L"data\\shop", L"data\\shop"},
      {L"", L""},
      {L"/a/..b/b../...", L"/a\\..b\\b..\\..."},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithoutDots(c.path), c.want) << c.path;
}

// The containment test is one on texts: letter case is ignored, and links
// are the opener's matter (PathFind).
TEST(PathText, IsUnder) {
  const struct {
    std::wstring folder;
    std::wstring path;
    bool want;
  } cases[] = {
      {L"c:\\www", L"C:\\WWW\\Pages\\a.htm", true},
      {L"c:\\www", L"c:\\www2\\a.htm", false},  // whole parts are compared
      {L"c:\\www", L"c:\\www\\a\\..\\..\\secret.txt", false},
      {L"c:\\www", L"c:\\www\\.\\a.htm", true},
      {L"c:\\www", L"", false},
      {L"c:\\www", L"c:\\www", true},
      {L"c:\\www\\", L"c:\\www/a", true},
      {L"c:\\www", L"c:\\www\\link.txt", true},  // what a link leads to is not looked at
      {L"c:\\www", L"d:\\www\\a.htm", false},
      {L"/www/a/..", L"/www/a.htm", true},
      {L"/www", L"/www/../secret.txt", false},
      {L"/www", L"/../../../..", false},  // climbs above the root
      {L"/www/../..", L"/x", false},
      {L"/\x0414\x0430\x043d\x043d\x044b\x0435", L"/\x0434\x0430\x043d\x043d\x044b\x0435/x", true},  // Данные, данные
      {L"/www", L"/www" + std::wstring(1, L'\0') + L"x", false},
      {L"", L"c:\\anything", true},  // the root of everything
      {L"\\", L"", true},
      {L"", L"a\\..\\..\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathIsUnder(c.folder, c.path), c.want) << c.folder << " / " << c.path;
}

TEST(PathText, FindSeparator) {
  struct Case {
    const wchar_t* path;
    unsigned n;
    bool back;
    std::wstring::size_type want;
  } cases[] = {
      {L"c:\\a\\b\\", 1, true, 5},  // trailing separator does not count
      {L"c:\\a\\b", 1, true, 5},
      {L"c:\\a\\b", 2, true, 3},
      {L"c:\\a\\b", 3, true, npos},
      {L"", 1, true, npos},
      {L"\\", 1, true, npos},
      {L"..\\x", 1, false, 3},
      {L"\\..\\x", 1, false, 4},  // leading separator does not count
      {L"..\\..\\x", 2, false, 6},
      {L"..", 1, false, npos},
      {L"", 1, false, npos},
  };
  for (const Case& c : cases) {
    auto got = c.back ? PathFindSeparatorBack(c.path, c.n, L'\\') : PathFindSeparator(c.path, c.n, L'\\');
    EXPECT_EQ(got, c.want) << c.path << " n=" << c.n << (c.back ? " back" : " forward");
  }
}

TEST(PathText, Combine) {
  struct Case {
    const wchar_t* base;
    const wchar_t* relative;
    bool ok;
    const wchar_t* want;
  } cases[] = {
      {L"c:\\a", L"x.txt", true, L"c:\\a\\x.txt"},
      {L"c:\\a\\", L"x.txt", true, L"c:\\a\\x.txt"},
      {L"c:\\a", L"\\x.txt", true, L"c:\\a\\x.txt"},
      {L"c:\\a\\b", L"..", false, L""},
      {L"c:\\a\\b", L"..\\", true, L"c:\\a\\"},
      {L"", L"x", false, L""},
      {L"\\\\", L"x", false, L""},
      {L"c:\\a", L"\\\\srv\\share\\x", true, L"\\\\srv\\share\\x"},
      {L"c:\\srv\\www", L"..\\log\\a.txt", true, L"c:\\srv\\log\\a.txt"},
      {L"c:\\srv\\www", L"..\\..\\..\\x", false, L""},
      {L"c:\\srv\\www", L"d:\\x", true, L"d:\\x"},
      {L"C:/Srv/Www", L"..\\Log", true, L"C:/Srv/Log"},  // cut from the text as given
      {L"c:\\a", L"", true, L"c:\\a"},
      {L"c:\\a", L".\\b\\..\\c", true, L"c:\\a\\.\\b\\..\\c"},  // only leading ".." climb
      // Linux: a leading '/' is absolute, and a Linux base climbs the same way.
      {L"/srv/www", L"/etc/passwd", true, L"/etc/passwd"},
      {L"/srv/www", L"pages/a.htm", true, L"/srv/www\\pages/a.htm"},
      {L"/srv/www", L"../log/a.txt", true, L"/srv/log/a.txt"},
      {L"/srv/www", L"../../x", true, L"/x"},
      {L"/srv/www", L"../../../x", false, L""},
  };
  for (const Case& c : cases) {
    std::wstring out = L"junk";
    EXPECT_EQ(PathCombine(c.base, c.relative, out), c.ok) << c.base << " + " << c.relative;
    EXPECT_EQ(out, c.want) << c.base << " + " << c.relative;
  }
}

TEST(PathText, SplitAndExtension) {
  std::wstring folder, name, ext;
  PathSplit(L"c:\\srv\\www/index.html", folder, name, ext);
  EXPECT_EQ(folder, L"c:\\srv\\www/");
  EXPECT_EQ(name, L"index");
  EXPECT_EQ(ext, L".html");
  PathSplit(L"d:readme", folder, name, ext);
  EXPECT_EQ(folder, L"d:");
  EXPECT_EQ(name, L"readme");
  EXPECT_EQ(ext, L"");
  PathSplit(std::wstring(300, L'n') + L"." + std::wstring(300, L'e'), folder, name, ext);
  EXPECT_EQ(folder, L"");
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(ext.size(), 255u);

  EXPECT_EQ(PathExtension(L"c:\\a.b\\readme"), L"");
  EXPECT_EQ(PathExtension(L"archive.tar.gz"), L".gz");
  EXPECT_EQ(PathExtension(L"index.html"), L".html");
  EXPECT_EQ(PathExtension(L"/srv/www/.profile"), L".profile");
}

// A temporary folder tree; the resolver maps "c:\" onto it.
class PathFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel_path_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(mkdir((root_ + "/www").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/www/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/www2").c_str(), 0755), 0);
    std::ofstream(root_ + "/secret.txt") << "s";
    std::ofstream(root_ + "/www/a.htm") << "a";
    ASSERT_EQ(symlink((root_ + "/secret.txt").c_str(), (root_ + "/www/link.txt").c_str()), 0);
    ASSERT_EQ(symlink(root_.c_str(), (root_ + "/www/up").c_str()), 0);
    std::wstring wroot = Utf8ToUtf16(root_);
    SetPathResolver([wroot](const std::wstring& name, std::wstring& local) {
      if (name.size() < 3 || (name[0] != L'c' && name[0] != L'C')) return false;
      local = wroot + L"/" + name.substr(3);
      return true;
    });
  }
  void TearDown() override {
    SetPathStepHookForTest(nullptr);
    SetPathResolver(nullptr);
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::wstring W(const std::string& rel) { return Utf8ToUtf16(root_ + rel); }
  std::string root_;
};

// Folders are found as Windows finds them: the exact spelling first, else
// the entry that matches ignoring case, part by part, through links and "..".
TEST_F(PathFiles, FindFolderExactSpellingFirstThenIgnoringCase) {
  for (const char* name : {"/caseA", "/casea", "/\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5"})  // Данные
    ASSERT_EQ(mkdir((root_ + name).c_str(), 0755), 0) << name;
  char real_root[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), real_root), nullptr);
  const struct {
    const char* name;  // below the root
    const char* want;  // below the real root; null: not found
  } cases[] = {
      {"/www", "/www"},
      {"/www/", "/www"},
      {"/WWW", "/www"},
      {"/caseA", "/caseA"},
      {"/casea", "/casea"},
      {"/CASEA", "/caseA"},  // several match: the first in byte order
      {"/www/up/WWW/A", "/www/a"},
      {"/www/a/../../www2", "/www2"},
      {"/WWW/../www2", "/www2"},
      {"/www/up/www/..", ""},
      {"/\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5", "/\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5"},
      {"/www/a.htm", nullptr},  // a file, not a folder
      {"/www/A.HTM", nullptr},
      {"/www/link.txt", nullptr},
      {"/missing", nullptr},
      {"/missing/..", ""},  // ".." goes as text
      {"/www/a.htm/..", "/www"},
      {"/www/a.htm/x", nullptr},
  };
  for (const auto& c : cases) {
    std::string real = "left over";
    EXPECT_EQ(PathFindFolder(root_ + c.name, real), c.want != nullptr) << c.name;
    EXPECT_EQ(real, c.want ? std::string(real_root) + c.want : "") << c.name;
  }
  std::string real;
  EXPECT_FALSE(PathFindFolder("", real));
  EXPECT_FALSE(PathFindFolder(root_ + std::string(1, '\0') + "/www", real));
  EXPECT_TRUE(PathFindFolder("/", real));
  EXPECT_EQ(real, "/");
}

// A walk below its roots: a root by its real path or its name, and a link
// followed only where its target's text lies under a root.
TEST_F(PathFiles, FindStaysInsideItsRoots) {
  const std::string www = root_ + "/www";
  char real_www[PATH_MAX];
  ASSERT_NE(realpath(www.c_str(), real_www), nullptr);
  ASSERT_EQ(symlink(www.c_str(), (root_ + "/alias").c_str()), 0);
  const struct {
    const char* link;
    std::string target;
  } links[] = {
      {"gone", root_ + "/zz_missing"}, {"in", "a"},           {"loop", "loop"},
      {"climb", "../www/a"},           {"abs_in", std::string(real_www) + "/a"},
      {"by_alias", root_ + "/alias/a"}, {"out_and_back", "../www2/../www/a"},
  };
  for (const auto& l : links) ASSERT_EQ(symlink(l.target.c_str(), (www + "/" + l.link).c_str()), 0) << l.link;
  xTPathRoots roots;
  roots.Add(real_www, www);
  roots.Add(real_www, root_ + "/alias");

  const auto kExact = PathMatch::kExact;
  const auto kWindows = PathMatch::kWindows;
  const struct {
    std::string name;
    PathMatch match;
    PathEnd end;
    const char* real;  // below the real www, when found
    bool folder;
  } cases[] = {
      {www + "/a", kExact, PathEnd::kFound, "/a", true},
      {www, kExact, PathEnd::kFound, "", true},
      {www + "/a.htm", kExact, PathEnd::kFound, "/a.htm", false},
      {root_ + "/WWW/A", kWindows, PathEnd::kFound, "/a", true},
      {root_ + "/WWW/a", kExact, PathEnd::kOutside, nullptr, false},
      {www + "/A", kExact, PathEnd::kMissing, nullptr, false},
      {www + "/in", kExact, PathEnd::kFound, "/a", true},
      {www + "/climb", kExact, PathEnd::kFound, "/a", true},
      {www + "/abs_in", kExact, PathEnd::kFound, "/a", true},
      {www + "/by_alias", kExact, PathEnd::kFound, "/a", true},
      {www + "/out_and_back", kExact, PathEnd::kFound, "/a", true},
      {root_ + "/alias/a", kExact, PathEnd::kFound, "/a", true},
      {www + "/a/../a/.", kExact, PathEnd::kFound, "/a", true},
      {www + "/link.txt", kExact, PathEnd::kOutside, nullptr, false},  // to an outside file
      {www + "/gone", kExact, PathEnd::kOutside, nullptr, false},      // to a missing one: the same
      {www + "/gone/x", kExact, PathEnd::kOutside, nullptr, false},
      {www + "/up/www/a", kExact, PathEnd::kOutside, nullptr, false},  // out, whatever comes after
      {www + "/../www2", kExact, PathEnd::kOutside, nullptr, false},
      {root_ + "/secret.txt", kExact, PathEnd::kOutside, nullptr, false},
      {"/", kExact, PathEnd::kOutside, nullptr, false},
      {www + "/zz", kExact, PathEnd::kMissing, nullptr, false},
      {www + "/a.htm/x", kExact, PathEnd::kMissing, nullptr, false},
      {www + "/loop", kExact, PathEnd::kFailed, nullptr, false},
      {"www/a", kExact, PathEnd::kFailed, nullptr, false},
  };
  for (const auto& c : cases) {
    const sTPathFound found = PathFind(c.name, roots, c.match);
    EXPECT_EQ(found.end, c.end) << c.name;
    EXPECT_EQ(found.real, c.real ? std::string(real_www) + c.real : "") << c.name;
    EXPECT_EQ(found.folder, c.folder) << c.name;
    // What was found is held open as itself: the file or folder at `real`.
    EXPECT_EQ(static_cast<bool>(found.fd), c.end == PathEnd::kFound) << c.name;
    struct stat held, named;
    if (found.fd) {
      ASSERT_EQ(fstat(found.fd.get(), &held), 0) << c.name;
      ASSERT_EQ(stat(found.real.c_str(), &named), 0) << c.name;
      EXPECT_EQ(held.st_ino, named.st_ino) << c.name;
      EXPECT_EQ(held.st_dev, named.st_dev) << c.name;
    }
  }
  EXPECT_EQ(PathFind(www + "/loop", roots, kExact).error, ELOOP);
  EXPECT_EQ(PathFind(www, xTPathRoots(), kExact).end, PathEnd::kOutside);
}

// A folder on the way swapped for a link to the same names outside the
// root, at each moment of the walk: every moment gets one answer whether
// the outside folders exist or not, and nothing outside is opened or read.
// Swapped before the walk reaches it, the link is refused by its text;
// swapped after, the walk goes on in the folder it opened.
TEST_F(PathFiles, AFolderSwappedForALinkOnTheWayGetsOneAnswer) {
  char real_root[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), real_root), nullptr);
  const std::string in = std::string(real_root) + "/in", out = std::string(real_root) + "/out";
  xTPathRoots roots;
  roots.Add(in);
  const struct {
    const char* below;  // asked, below `in`
    PathMatch match;
    const char* found;  // below `in`, unless "mid" was swapped before its look-up
    bool folder;
  } cases[] = {
      {"/mid/db", PathMatch::kExact, "/mid/db", true},
      {"/mid/DB", PathMatch::kWindows, "/mid/db", true},  // "mid" is listed
      {"/mid/db/x.htm", PathMatch::kExact, "/mid/db/x.htm", false},
      {"/mid/db/X.HTM", PathMatch::kWindows, "/mid/db/x.htm", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> moments = {""};  // "": no swap
    for (std::string rest = c.below + 1; !rest.empty();) {
      moments.push_back(rest.substr(0, rest.find('/')));
      rest = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
    }
    for (const std::string& before : moments) {
      sTPathFound answers[2];
      for (const bool outside_exists : {true, false}) {
        SCOPED_TRACE(std::string(c.below) + " swapped before \"" + before + "\"" +
                     (outside_exists ? ", outside there" : ", outside missing"));
        std::filesystem::remove_all(in);
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        for (const std::string& base : {in, out}) {
          if (base == out && !outside_exists) continue;
          std::filesystem::create_directories(base + "/mid/db");
          std::ofstream(base + "/mid/db/x.htm") << "x";
        }
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        for (const std::string& folder : {out, out + "/mid", out + "/mid/db"}) {
          if (access(folder.c_str(), F_OK) != 0) continue;
          ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_ACCESS), 0) << folder;
        }
        testing::ArmPathSwap(before, in + "/mid", out + "/mid");
        sTPathFound& found = answers[outside_exists ? 0 : 1];
        found = PathFind(in + c.below, roots, c.match);
        SetPathStepHookForTest(nullptr);
        EXPECT_FALSE(testing::ArmedPathSwap().failed);
        char events[4096];
        EXPECT_LT(read(watch, events, sizeof events), 0) << "a folder outside was opened or read";
        close(watch);
        if (before == "mid") {
          EXPECT_EQ(found.end, PathEnd::kOutside);
        } else {
          EXPECT_EQ(found.end, PathEnd::kFound);
          EXPECT_EQ(found.real, in + c.found);
          EXPECT_EQ(found.folder, c.folder);
        }
      }
      EXPECT_EQ(answers[0].end, answers[1].end) << c.below << " swapped before " << before;
      EXPECT_EQ(answers[0].real, answers[1].real) << c.below << " swapped before " << before;
      EXPECT_EQ(answers[0].error, answers[1].error) << c.below << " swapped before " << before;
    }
  }
}

// The reads of a listing, the one the `fail_read`-th read of which fails.
int g_reads = 0;
int g_fail_read = -1;
int FailOneRead(PathStep step, const std::string&, const std::string&) {
  if (step != PathStep::kList) return 0;
  return g_reads++ == g_fail_read ? EIO : 0;
}

// A case-blind match reads the whole listing, or the walk fails with the
// error: a listing cut short never reads as "no such entry", nor as the
// first match of the part that was read.
TEST_F(PathFiles, AListingThatCannotBeReadWholeFailsTheWalk) {
  char real_root[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), real_root), nullptr);
  const std::string www = std::string(real_root) + "/www";
  for (const char* name : {"/caseB", "/caseb", "/zz"}) ASSERT_EQ(mkdir((www + name).c_str(), 0755), 0) << name;
  xTPathRoots roots;
  roots.Add(www);
  SetPathStepHookForTest(FailOneRead);
  int reads = 0;  // of the whole listing
  for (g_fail_read = -1; g_fail_read < reads || g_fail_read < 0; ++g_fail_read) {
    SCOPED_TRACE("read " + std::to_string(g_fail_read) + " fails");
    for (const char* name : {"/CASEB", "/NONE"}) {
      g_reads = 0;
      const sTPathFound found = PathFind(www + name, roots, PathMatch::kWindows);
      if (g_fail_read < 0) {
        reads = g_reads;
        EXPECT_EQ(found.end, std::string(name) == "/NONE" ? PathEnd::kMissing : PathEnd::kFound) << name;
        continue;
      }
      EXPECT_EQ(found.end, PathEnd::kFailed) << name;
      EXPECT_EQ(found.error, EIO) << name;
      EXPECT_EQ(found.real, "") << name;
    }
  }
  EXPECT_EQ(reads, 10) << "nine entries with \".\" and \"..\", and the end";
  SetPathStepHookForTest(nullptr);

  // A folder that may be searched but not read: its listing is refused.
  ASSERT_EQ(mkdir((www + "/blind").c_str(), 0711), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  std::string why;
  const int failed = kel::testing::RunUnprivileged(
      [&] {
        const sTPathFound found = PathFind(www + "/blind/X", roots, PathMatch::kWindows);
        if (found.end != PathEnd::kFailed) return 1;
        return found.error == EACCES ? 0 : 2;
      },
      &why);
  if (failed < 0) GTEST_SKIP() << why;
  EXPECT_EQ(failed, 0);
}

int g_refused_calls = 0;
int g_refusal = ENOSYS;
int RefusedOpenat2(const char*, int, unsigned long long) {
  ++g_refused_calls;
  errno = g_refusal;
  return -1;
}

// A real path opens only as it is, through no link, by openat2 and part by
// part where openat2 is refused, with the same answers.
TEST_F(PathFiles, OpenNoLinksRefusesEveryLinkOnTheWay) {
  char real_root[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), real_root), nullptr);
  const std::string root = real_root;
  const int kFolder = O_RDONLY | O_DIRECTORY;
  const struct {
    std::string name;
    int flags;
    int error;  // 0: opened
  } cases[] = {
      {root + "/www/a", kFolder, 0},
      {root + "/www/a.htm", O_RDONLY, 0},
      {"/", kFolder, 0},
      {root + "/www/up/www", kFolder, ELOOP},  // a link on the way
      {root + "/www/link.txt", O_RDONLY, ELOOP},  // a link at the end
      {root + "/www/a.htm/x", O_RDONLY, ENOTDIR},
      {root + "/www/a.htm", kFolder, ENOTDIR},
      {root + "/www/zz", kFolder, ENOENT},
      {"www/a", kFolder, EINVAL},
      {root + "/www/../www", kFolder, EINVAL},
  };
  for (const int refusal : {0, ENOSYS, EPERM}) {
    g_refused_calls = 0;
    g_refusal = refusal;
    SetOpenat2ForTest(refusal != 0 ? RefusedOpenat2 : nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " refused with " + std::to_string(refusal));
      errno = 0;
      const int fd = PathOpenNoLinks(c.name, c.flags);
      if (c.error != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error);
        continue;
      }
      ASSERT_GE(fd, 0) << errno;
      struct stat opened, named;
      ASSERT_EQ(fstat(fd, &opened), 0);
      ASSERT_EQ(stat(c.name.c_str(), &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino);
      EXPECT_EQ(opened.st_dev, named.st_dev);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      close(fd);
    }
    EXPECT_EQ(g_refused_calls, refusal != 0 ? 8 : 0);
  }
  SetOpenat2ForTest(nullptr);
}

TEST_F(PathFiles, ResolverMapsDriveAndNetworkNames) {
  std::string name;
  EXPECT_TRUE(PathToFileName(L"c:\\www\\a.htm", name));
  EXPECT_EQ(name, root_ + "/www/a.htm");
  EXPECT_TRUE(PathToFileName(L"rel\\dir/x.txt", name));
  EXPECT_EQ(name, "rel/dir/x.txt");
  EXPECT_FALSE(PathToFileName(L"\\\\srv\\share\\x", name));  // the resolver has no mapping
  EXPECT_EQ(name, "");
  SetPathResolver(nullptr);
  EXPECT_FALSE(PathToFileName(L"c:\\www\\a.htm", name));
  EXPECT_TRUE(PathToFileName(L"/etc/x", name));
  EXPECT_TRUE(PathNeedsResolver(L"x:"));
  EXPECT_TRUE(PathNeedsResolver(L"\\\\srv"));
  EXPECT_TRUE(PathNeedsResolver(L"\\/srv"));
  EXPECT_FALSE(PathNeedsResolver(L"//srv"));
  EXPECT_FALSE(PathNeedsResolver(L"\\x"));
}

TEST_F(PathFiles, ResolverReachesEveryCopyOfThePathCode) {
  // The fixture installed the resolver through this program's copy; a
  // library with a copy of its own resolves through the same hook.
  std::string name;
  EXPECT_TRUE(PathOtherCopyToFileName(L"c:\\www\\a.htm", &name));
  EXPECT_EQ(name, root_ + "/www/a.htm");
  SetPathResolver(nullptr);
  EXPECT_FALSE(PathOtherCopyToFileName(L"c:\\www\\a.htm", &name));
}

TEST(PathApp, GetDirAppIsTheProgramFolder) {
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string path(exe);
  EXPECT_EQ(GetDirApp(), Utf8ToUtf16(path.substr(0, path.rfind('/'))));
}

}  // namespace
}  // namespace kel
