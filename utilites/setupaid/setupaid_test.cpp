// The library as an installation script uses it: loaded with dlopen, each
// function found by name.
#include <dlfcn.h>
#include <elf.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/core/text/text.h"
#include "platform/scm/scm.h"
#include "platform/scm/testing/temp_service_root.h"

namespace fs = std::filesystem;

namespace {

using CtrlServiceFn = int (*)(const char*, const char*);
using LaunchProcFn = int (*)(const char*, const char*, const char*, std::uint32_t*);
using OwnerFn = int (*)(void*);
using ChooseFileDlgFn = int (*)(void*, const char*, const char*, const char*, const char*, char*);

// The six functions of one loaded copy of the library.
struct sTLib {
  // Null when dlopen failed; the constructor then returns early and leaves every function pointer
  // null as well.
  void* handle = nullptr;
  CtrlServiceFn CtrlService = nullptr;
  LaunchProcFn LaunchProc = nullptr;
  OwnerFn CheckCurUserPriv = nullptr;
  OwnerFn CheckSQL = nullptr;
  OwnerFn CheckUnicode = nullptr;
  ChooseFileDlgFn ChooseFileDlg = nullptr;

  // The default path comes from the SETUPAID_LIB build definition. Each name is resolved
  // separately, so a missing export leaves just that pointer null, and Complete reports it.
  explicit sTLib(const std::string& path = SETUPAID_LIB) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    CtrlService = reinterpret_cast<CtrlServiceFn>(dlsym(handle, "CtrlService"));
    LaunchProc = reinterpret_cast<LaunchProcFn>(dlsym(handle, "LaunchProc"));
    CheckCurUserPriv = reinterpret_cast<OwnerFn>(dlsym(handle, "CheckCurUserPriv"));
    CheckSQL = reinterpret_cast<OwnerFn>(dlsym(handle, "CheckSQL"));
    CheckUnicode = reinterpret_cast<OwnerFn>(dlsym(handle, "CheckUnicode"));
    ChooseFileDlg = reinterpret_cast<ChooseFileDlgFn>(dlsym(handle, "ChooseFileDlg"));
  }
  // Each sTLib drops only its own reference. A copy loaded from another path is a different file,
  // so it is a separate object with its own handle.
  ~sTLib() {
    if (handle) dlclose(handle);
  }
  sTLib(const sTLib&) = delete;
  sTLib& operator=(const sTLib&) = delete;
  // True only when all six exports were found. Tests call through these pointers without checking
  // them first.
  bool Complete() const {
    return CtrlService && LaunchProc && CheckCurUserPriv && CheckSQL && CheckUnicode && ChooseFileDlg;
  }
};

// Builds the narrow bytes that the library's texts are compared with. The library speaks 1251,
// while this source is written in UTF-8.
std::string Ansi(const std::string& utf8) { return kel::ToNarrow(kel::Utf8ToUtf16(utf8)); }

// A file that cannot be opened reads as an empty string. The tests rely on this: an absent driver
// log compares equal to "".
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Truncates or creates the file, so each call replaces the whole content.
void WriteAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// One record of the seam's "calls" file: its kind (for example "box" or "dialog") and its fields
// in order.
struct sTCall {
  std::string kind;
  std::vector<std::string> fields;
};

// A temporary folder that is also the library's test seam.
class SetupAidTest : public ::testing::Test {
 protected:
  // The seam files are written by root before a test switches its effective uid. Without mode 0666
  // on them, an ordinary effective user could not append to "screen".
  void SetUp() override {
    // Ordinary users write to the seam too.
    WriteAll(dir_ / "screen", "");
    chmod((dir_ / "screen").c_str(), 0666);
  }

  // What the user types, one answer a line.
  void Answers(const std::string& lines) {
    // Replaces any earlier answers. The 0666 mode lets the library read and consume the file while
    // the test runs under an ordinary effective uid.
    WriteAll(dir_ / "answers", lines);
    chmod((dir_ / "answers").c_str(), 0666);
  }
  // Parses every record written so far. A missing "calls" file gives an empty list, which tests
  // read as "no box was shown".
  std::vector<sTCall> Calls() const {
    std::vector<sTCall> calls;
    std::ifstream in(dir_ / "calls", std::ios::binary);
    std::string kind;
    size_t n = 0;
    // Record layout: the kind, a blank, the field count, and one separator character. Then each
    // field is its decimal length, a separator, the raw bytes, and one more separator.
    while (in >> kind >> n) {
      in.get();
      sTCall call{kind, {}};
      for (size_t i = 0; i < n; ++i) {
        size_t len = 0;
        in >> len;
        in.get();
        // Fields are read by length rather than up to a delimiter, so message texts that hold
        // newlines come back whole.
        std::string field(len, '\0');
        in.read(field.data(), static_cast<std::streamsize>(len));
        in.get();
        call.fields.push_back(field);
      }
      calls.push_back(call);
    }
    return calls;
  }
  std::string Screen() const { return ReadAll(dir_ / "screen"); }

  // seam_ is declared before dir_, and members initialise in declaration order. That order lets
  // dir_ take the folder's path from seam_.
  scm::testing::xTTempFolder seam_{"setupaid", "TARN_SETUPAID_TEST_DIR", 0777};
  fs::path dir_ = seam_.path();
  sTLib lib_;
};

// Starts `body` in a child process, which ends with its result.
template <class F>
pid_t StartChild(F body) {
  // The child ends with _exit and never returns into the test runner. Only the low 8 bits of
  // body's result reach the parent: a body returning 256 would read as 0.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

using Clock = std::chrono::steady_clock;

// The child's exit status; -1 when it did not end by `deadline` (it is then
// killed), -2 when a signal ended it.
int WaitChild(pid_t pid, Clock::time_point deadline) {
  // A failed fork (-1) has no child to wait for and is reported like a signal death.
  if (pid < 0) return -2;
  // The child's descriptor becomes readable when it ends.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool late = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      // The wait is recomputed on each EINTR retry, so interruptions never extend the deadline. A
      // deadline already passed becomes a zero timeout, which polls once and returns at once.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    // A zero return means the deadline passed with the child still running. It is then killed, but
    // still reaped below.
    late = ready == 0;
    if (late) kill(pid, SIGKILL);
  }
  int status = 0;
  // The child is reaped in every case, killed or not, so no zombie is left behind between cases.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) return -1;
  // Only a normal exit yields its status. A signal, including the SIGKILL above when the child was
  // not late, yields -2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Runs `body` in a child process and gives its exit status; -1 when it did
// not end within `seconds`.
template <class F>
int InChild(F body, int seconds = 20) {
  // The deadline is measured from the moment of the fork: with the default 20 seconds, a hung
  // library call fails the case instead of hanging the suite.
  return WaitChild(StartChild(body), Clock::now() + std::chrono::seconds(seconds));
}

// Sets the effective user for the scope (only root can).
class ScopedEuid {
 public:
  // ok_ is true only if the process is root and seteuid succeeded. Otherwise nothing was changed
  // and there is nothing to restore.
  explicit ScopedEuid(uid_t uid) : ok_(geteuid() == 0 && seteuid(uid) == 0) {}
  ~ScopedEuid() {
    if (ok_) {
      // The real uid stays 0 throughout, which is what allows switching the effective uid back to
      // root here.
      EXPECT_EQ(seteuid(0), 0);
    }
  }
  ScopedEuid(const ScopedEuid&) = delete;
  ScopedEuid& operator=(const ScopedEuid&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// A uid with no account entry.
constexpr uid_t kNoAccountUid = 54321;

// The uid of an account other than root, or 0 when there is none.
uid_t OrdinaryUid() {
  // The "nobody" account is preferred. Otherwise the first non-root entry of the account database
  // is used. Callers treat 0 as "no ordinary account" and skip.
  if (passwd* nobody = getpwnam("nobody")) return nobody->pw_uid;
  uid_t uid = 0;
  setpwent();
  while (passwd* p = getpwent())
    if (p->pw_uid != 0) {
      uid = p->pw_uid;
      break;
    }
  endpwent();
  return uid;
}

// ---- the library's face ----------------------------------------------------

// The defined dynamic symbols of an ELF file.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  // Reads the file as a 64-bit ELF through its section headers. A file that cannot be opened or
  // mapped gives an empty set, which fails the export comparison.
  std::set<std::string> names;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  struct stat st{};
  fstat(fd, &st);
  // The mapping stays valid after the descriptor is closed, so the descriptor is closed at once.
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return names;
  auto* base = static_cast<const char*>(map);
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    // A dynamic symbol section names its string table through sh_link. Each symbol's st_name is an
    // offset into that table.
    const char* strtab = base + sh[sh[i].sh_link].sh_offset;
    auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
    size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
    // Index 0 is the reserved null symbol, so counting starts at 1.
    for (size_t k = 1; k < count; ++k) {
      int bind = ELF64_ST_BIND(sym[k].st_info);
      // Undefined entries are imports from other libraries and are left out. Local bindings are
      // not exported. What remains is what a dlsym caller can find.
      if (sym[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
        names.insert(strtab + sym[k].st_name);
    }
  }
  munmap(map, static_cast<size_t>(st.st_size));
  return names;
}

// Set equality makes any extra exported symbol fail this test, as well as any missing one.
TEST(SetupAidFace, ExportsTheSixFunctionsAndNothingElse) {
  sTLib lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_TRUE(lib.Complete());
  std::set<std::string> expected = {"CtrlService", "LaunchProc", "CheckCurUserPriv",
                                    "CheckSQL", "CheckUnicode", "ChooseFileDlg"};
  // The whole symbol list is compared, not only the six names resolved above.
  EXPECT_EQ(DefinedDynamicSymbols(SETUPAID_LIB), expected);
}

// ---- CheckUnicode ----------------------------------------------------------

TEST_F(SetupAidTest, CheckUnicodeOnNtAndOn9x) {
  // No "win9x" seam file yet, so the NT family is reported: result 1, and no box is logged.
  EXPECT_EQ(lib_.CheckUnicode(nullptr), 1);
  EXPECT_TRUE(Calls().empty());

  // Creating this seam file makes the version report the 9x family for the following calls.
  WriteAll(dir_ / "win9x", "");
  Answers("\n");
  // Any non-null value stands for the owner window. The library only passes it on and never
  // dereferences it.
  EXPECT_EQ(lib_.CheckUnicode(reinterpret_cast<void*>(0x1234)), 0);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "box");
  // The library passes 0x10 as the box style, and the call log holds it in decimal: 16.
  EXPECT_EQ(calls[0].fields[0], "16");
  EXPECT_EQ(calls[0].fields[1], Ansi("Проверка поддержки Unicode"));
  EXPECT_EQ(calls[0].fields[2],
            Ansi("Обнаруженная операционная система не обеспечивает поддержкy Unicode.\n"
                 "Устанавливаемый вариант программного продукта требует Windows NT, 2000, XP.\n"
                 "Программа установки будет завершена."));
  // The "y" is Latin: one byte 'y', no Cyrillic letter in its place.
  EXPECT_NE(calls[0].fields[2].find("\xEF\xEE\xE4\xE4\xE5\xF0\xE6\xEAy "), std::string::npos);
}

// ---- CheckCurUserPriv ------------------------------------------------------

const char* const kUserWarning =
    "Внимание! У текущего пользователя нет привилегий администратора.\n"
    "Прав для установки системных компонентов может оказаться недостаточно.\n"
    "Рекомендуется нажать \"Отмена\", войти в систему под именем пользователя\n"
    "с привилегиями администратора и повторно запустить программу установки.\n"
    "В случае нажатия \"Повторить\" Вы можете продолжить установку на свой страх и риск.";

TEST_F(SetupAidTest, AdministratorPassesWithoutBox) {
  // Run as root, the user is expected to pass as administrator with no box at all.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(lib_.CheckCurUserPriv(nullptr), 1);
  EXPECT_TRUE(Calls().empty());
  // The network user library was released with the check.
  fs::path netapi = fs::path(SETUPAID_LIB).parent_path() / "libnetapi32.so";
  // RTLD_NOLOAD returns null when the library is not already loaded. This proves the check's
  // dlclose really unloaded it.
  EXPECT_EQ(dlopen(netapi.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(SetupAidTest, OtherUsersAreAskedOnce) {
  // A uid with no account entry fails GetUserNameA and goes straight to the box. An ordinary
  // account gets there through a failed administrator check. Both paths must ask.
  std::vector<uid_t> users = {kNoAccountUid};
  if (uid_t ordinary = OrdinaryUid()) users.push_back(ordinary);
  struct Case {
    const char* answers;  // null: no terminal
    int result;
  };
  // "1" answers Retry and gives 1. "2", a bare Enter (the default is Cancel), and end of input
  // give 0. "9\nx\n1\n" shows that invalid entries are asked again until a valid one. Null means
  // no answers file, that is no terminal, which gives 0.
  const Case cases[] = {{"1\n", 1}, {"2\n", 0}, {"\n", 0}, {"", 0}, {"9\nx\n1\n", 1}, {nullptr, 0}};
  for (uid_t uid : users) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(uid) + " answers " + (c.answers ? c.answers : "(no terminal)"));
      // Both seam files are cleared before each case. Otherwise a record or an unused answer left
      // by the previous case would leak into this one.
      fs::remove(dir_ / "calls");
      fs::remove(dir_ / "answers");
      if (c.answers) Answers(c.answers);
      int result = -1;
      {
        // The effective uid is restored at the end of this block, before the call log is read back
        // as root.
        ScopedEuid as(uid);
        // When the process is not root, the first case already skips the whole test.
        if (!as.ok()) GTEST_SKIP() << "needs root";
        result = lib_.CheckCurUserPriv(nullptr);
      }
      EXPECT_EQ(result, c.result);
      auto calls = Calls();
      ASSERT_EQ(calls.size(), 1u);
      // 0x135 in decimal is 309, which is the form the call log stores.
      EXPECT_EQ(calls[0].fields[0], std::to_string(0x135));
      EXPECT_EQ(calls[0].fields[1], Ansi("Проверка пользователя"));
      EXPECT_EQ(calls[0].fields[2], Ansi(kUserWarning));
    }
  }
  // The screen gathers every case, so these texts must appear at least once across the loop.
  std::string screen = Screen();
  EXPECT_NE(screen.find("1 - Повторить\n  2 - Отмена (по умолчанию)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Введите номер от 1 до 2."), std::string::npos) << screen;
}

// A copy of the library alone in a folder, with `netapi` (if any) as the
// network user library beside it.
std::string LonelyCopy(const fs::path& dir, const char* netapi) {
  // The copy sits alone in its own folder. The library looks for libnetapi32.so beside itself, so
  // whatever is placed (or not placed) here is what the check will bind.
  fs::create_directories(dir);
  fs::copy_file(SETUPAID_LIB, dir / "libSETUPAID.so", fs::copy_options::overwrite_existing);
  if (netapi) fs::copy_file(netapi, dir / "libnetapi32.so", fs::copy_options::overwrite_existing);
  return (dir / "libSETUPAID.so").string();
}

TEST_F(SetupAidTest, WithoutTheNetworkUserLibraryTheCheckPasses) {
  // The copy is loaded before the skip check, so a copy that fails to load is reported even when
  // the test cannot run.
  sTLib copy(LonelyCopy(dir_ / "alone", nullptr));
  ASSERT_NE(copy.handle, nullptr) << dlerror();
  uid_t ordinary = OrdinaryUid();
  // The check needs an ordinary effective user. As root it could pass as administrator without
  // ever trying the network library.
  if (geteuid() != 0 || ordinary == 0) GTEST_SKIP() << "needs root and an ordinary account";
  ScopedEuid as(ordinary);
  EXPECT_EQ(copy.CheckCurUserPriv(nullptr), 1);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SetupAidTest, HalfBoundLibraryIsUnloaded) {
  // SETUPAID_HALF_NETAPI is placed as this copy's network user library, to exercise the half-bound
  // path of Bind.
  std::string path = LonelyCopy(dir_ / "half", SETUPAID_HALF_NETAPI);
  sTLib copy(path);
  ASSERT_NE(copy.handle, nullptr) << dlerror();
  std::string netapi = (dir_ / "half" / "libnetapi32.so").string();
  uid_t ordinary = OrdinaryUid();
  if (geteuid() != 0 || ordinary == 0) GTEST_SKIP() << "needs root and an ordinary account";
  {
    ScopedEuid as(ordinary);
    EXPECT_EQ(copy.CheckCurUserPriv(nullptr), 1);
  }
  EXPECT_TRUE(Calls().empty());
  // After a half bind, Release must have unloaded the library again. A still-loaded module would
  // make this dlopen with RTLD_NOLOAD return non-null.
  EXPECT_EQ(dlopen(netapi.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// ---- the real terminal -----------------------------------------------------

// Without the seam: a process without a terminal gets the defaults at once.
TEST(SetupAidTerminal, NoTerminalGivesDefaultsWithoutWaiting) {
  // Root is needed only to switch to an account-less effective uid. That uid sends
  // CheckCurUserPriv to its box instead of an administrator pass.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be an ordinary user";
  int status = InChild([] {
    unsetenv("TARN_SETUPAID_TEST_DIR");
    // Unsetting the seam variable makes the library use the real terminal. With no controlling
    // terminal, every prompt has to give up straight away.
    setsid();  // no controlling terminal from here on
    sTLib lib;
    // The library is loaded while still root. 10 marks a failed switch, which is distinct from
    // every combination of the result bits below.
    if (seteuid(kNoAccountUid) != 0) return 10;
    char file[260] = "start";
    int dlg = lib.ChooseFileDlg(nullptr, "t", "A|*.a", nullptr, nullptr, file);
    int priv = lib.CheckCurUserPriv(nullptr);
    // Bit 1: the dialog did not fail with -1. Bit 2: the buffer was changed. Bit 4: the privilege
    // check did not stop. A result of 0 means all three defaults held without waiting for input.
    return (dlg == -1 ? 0 : 1) | (std::strcmp(file, "start") == 0 ? 0 : 2) | (priv == 0 ? 0 : 4);
  });
  EXPECT_EQ(status, 0);
}

// The terminal of a pseudo-terminal: the child runs in its foreground group,
// and its grandchild, in a group of its own, is a background job.
TEST(SetupAidTerminal, ForegroundAnswersAndBackgroundGetsNoTerminal) {
  // A folder outside the seam, since the seam variable is removed in the child. data.txt is the
  // file that the typed answer must reach.
  char tmpl[] = "/tmp/setupaid-pty-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  WriteAll(dir + "/data.txt", "x");
  int master = -1;
  // forkpty gives the child the pseudo-terminal as its controlling terminal, in the foreground
  // group. The parent talks to it through master.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("TARN_SETUPAID_TEST_DIR");
    sTLib lib;
    // The grandchild moves to a process group of its own, which makes it a background job. InChild
    // waits for it to end before the foreground dialog starts, so the two never compete for the
    // terminal.
    int background = InChild([&] {
      setpgid(0, 0);
      char file[260] = "";
      return lib.ChooseFileDlg(nullptr, "bg", nullptr, nullptr, nullptr, file) == -1 ? 0 : 1;
    });
    char file[260] = "";
    // The title is passed in 1251 while the terminal shows UTF-8, so finding "== Выбор ==" on the
    // master side shows that the text was converted. Typing "data" with default extension "txt"
    // should give dir + "/data.txt".
    int dlg = lib.ChooseFileDlg(nullptr, Ansi("Выбор").c_str(), "Text|*.txt", "txt", dir.c_str(), file);
    bool path_ok = std::string(file) == dir + "/data.txt";
    _exit((background == 0 ? 0 : 1) | (dlg == 0 ? 0 : 2) | (path_ok ? 0 : 4));
  }
  std::string seen;
  char buffer[4096];
  bool answered = false;
  // At most 2000 rounds of a 10 ms poll, which is roughly 20 seconds, before the child is treated
  // as hung.
  for (int i = 0; i < 2000; ++i) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    }
    // The answer is written only once the prompt has appeared, so it cannot be consumed by
    // anything that runs earlier.
    if (!answered && seen.find("Имя файла") != std::string::npos) {
      ASSERT_EQ(write(master, "data\n", 5), 5);
      answered = true;
    }
    int status = 0;
    // WNOHANG keeps this loop draining output while the child runs. pid becomes -1 so the cleanup
    // below knows the child was reaped.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
      pid = -1;
      break;
    }
  }
  // A child still running here is killed and reaped, and the output seen so far is attached to the
  // failure.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "the dialog did not end: " << seen;
  }
  close(master);
  // These checks run after the child has ended, so they cover everything the dialog wrote.
  EXPECT_NE(seen.find("== Выбор =="), std::string::npos) << "[" << seen << "]";
  EXPECT_NE(seen.find("Text (*.txt)"), std::string::npos) << seen;
  // The background dialog's title "bg" must never have reached the terminal.
  EXPECT_EQ(seen.find("bg"), std::string::npos) << seen;
  fs::remove_all(dir);
}

}  // namespace

namespace {

// ---- ChooseFileDlg ---------------------------------------------------------

TEST_F(SetupAidTest, FileDialogAnswers) {
  // Four files, including a Cyrillic name and a name with no 1251 form. The cases need one of each
  // kind.
  fs::create_directories(dir_ / "docs");
  WriteAll(dir_ / "docs" / "readme.txt", "x");
  WriteAll(dir_ / "docs" / "plain", "x");
  WriteAll(dir_ / "docs" / "Файл.txt", "x");
  WriteAll(dir_ / "docs" / "文件.txt", "x");
  const std::string docs = (dir_ / "docs").string();
  const std::string keep = "start";
  struct Case {
    const char* what;
    std::string answers;  // no "answers" file when it is "-"
    const char* ext;
    int result;
    std::string file;  // expected buffer; "start" for unchanged
    std::string start = "start";  // the name in the buffer before the call
  };
  // Case "259 bytes": the typed name is accepted but names no file, so end of input cancels with
  // 1. At 260 bytes or more the line itself fails with -1. The buffer is left as it was in both.
  const Case cases[] = {
      {"absolute", docs + "/readme.txt\n", "txt", 0, Ansi(docs + "/readme.txt")},
      {"relative to the initial folder", "readme.txt\n", nullptr, 0, Ansi(docs + "/readme.txt")},
      {"default extension added", "readme\n", "txt", 0, Ansi(docs + "/readme.txt")},
      {"name without extension kept without a default", "plain\n", nullptr, 0, Ansi(docs + "/plain")},
      {"backslashes and dots", "..\\docs\\.\\readme.txt\n", nullptr, 0, Ansi(docs + "/readme.txt")},
      {"asked again until it exists", "nothere.txt\nreadme.txt\n", nullptr, 0, Ansi(docs + "/readme.txt")},
      {"Cyrillic name", "Файл.txt\n", nullptr, 0, Ansi(docs + "/Файл.txt")},
      {"a name without a 1251 form", "文件.txt\n", nullptr, -1, keep},
      {"a folder is no file, then end of input", docs + "\n", nullptr, 1, keep},
      {"Enter keeps a start name that does not exist: asked again", "\n", nullptr, 1, keep},
      {"end of input", "", nullptr, 1, keep},
      {"259 bytes", std::string(259, 'a') + "\n", nullptr, 1, keep},
      {"260 bytes", std::string(260, 'a') + "\n", nullptr, -1, keep},
      {"far over the line bound", std::string(10000, 'a') + "\n", nullptr, -1, keep},
      {"no terminal", "-", nullptr, -1, keep},
      // The start name is the default.
      {"Enter keeps the start name, with the default extension", "\n", "txt", 0, Ansi(docs + "/readme.txt"), "readme"},
      {"Enter keeps an absolute start name", " \n", nullptr, 0, Ansi(docs + "/plain"), docs + "/plain"},
      {"Enter keeps a Cyrillic start name", "\n", nullptr, 0, Ansi(docs + "/Файл.txt"), Ansi("Файл.txt")},
      {"a typed name wins over the start name", "plain\n", nullptr, 0, Ansi(docs + "/plain"), "readme.txt"},
      {"a start name that does not exist, then a typed one", "\nreadme.txt\n", nullptr, 0,
       Ansi(docs + "/readme.txt"), "nothere.txt"},
      {"end of input cancels with a start name", "", nullptr, 1, "readme.txt", "readme.txt"},
      {"no start name: Enter cancels", "\n", nullptr, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "answers");
    if (c.answers != "-") Answers(c.answers);
    // Each case starts from a zero-filled buffer, with its start name copied in as the default for
    // that call.
    char file[260] = {};
    std::strcpy(file, c.start.c_str());
    EXPECT_EQ(lib_.ChooseFileDlg(nullptr, "T", "Text|*.txt", c.ext, docs.c_str(), file), c.result);
    EXPECT_EQ(std::string(file), c.file);
  }
  // Printed by the case "Enter keeps a start name that does not exist". The name is shown joined
  // to the initial folder.
  EXPECT_NE(Screen().find("Файл не найден: " + docs + "/start\n"), std::string::npos);
  // The prompt offers the start name and says how to cancel.
  EXPECT_NE(Screen().find("Имя файла [readme] (Enter - оставить, конец ввода - Ctrl+D - отмена): "),
            std::string::npos);
  EXPECT_NE(Screen().find("Имя файла (пустой ввод или конец ввода - Ctrl+D - отмена): "), std::string::npos);

  // A buffer without an end holds no start name: Enter cancels, and the
  // buffer is left as it was.
  char unended[260];
  // 260 bytes of 'c' with no terminating NUL anywhere in the buffer.
  std::memset(unended, 'c', sizeof unended);
  Answers("\n");
  EXPECT_EQ(lib_.ChooseFileDlg(nullptr, "T", nullptr, nullptr, docs.c_str(), unended), 1);
  // The buffer is compared byte for byte over its whole size, so even a NUL written into it would
  // fail the case.
  EXPECT_EQ(std::string(unended, sizeof unended), std::string(260, 'c'));
  EXPECT_NE(Screen().find("Файл не найден: " + docs + "/nothere.txt"), std::string::npos);
}

// Each case answers "a.txt", which exists in dir_, so every call ends with 0 and exactly one
// dialog record.
TEST_F(SetupAidTest, FileDialogCallAndFilter) {
  WriteAll(dir_ / "a.txt", "x");
  struct Case {
    std::string filter;
    std::vector<std::string> entries;
  };
  std::string long_pattern(3000, 'p');
  // Entries come in description and pattern pairs. A trailing description without a pattern is
  // dropped. The 3000-byte pattern comes back cut to 2044 bytes. An empty filter gives no entries.
  const Case cases[] = {
      {"Text files|*.txt|All files|*.*", {"Text files", "*.txt", "All files", "*.*"}},
      {"Text files|*.txt|Lonely", {"Text files", "*.txt"}},
      {"D|" + long_pattern, {"D", std::string(2044, 'p')}},
      {"", {}},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ / "calls");
    Answers("a.txt\n");
    char file[260] = "";
    EXPECT_EQ(lib_.ChooseFileDlg(nullptr, "Title", c.filter.c_str(), nullptr, dir_.c_str(), file), 0);
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].kind, "dialog");
    ASSERT_GE(calls[0].fields.size(), 4u);
    // The dialog record stores 0x100C in decimal. The field after the folder is not checked.
    EXPECT_EQ(calls[0].fields[0], std::to_string(0x100C));
    EXPECT_EQ(calls[0].fields[1], "Title");
    EXPECT_EQ(calls[0].fields[2], dir_.string());
    // The filter entries start at the fifth field.
    EXPECT_EQ(std::vector<std::string>(calls[0].fields.begin() + 4, calls[0].fields.end()), c.entries);
  }
  // Null texts are none; a null buffer is a failure, not a crash.
  Answers((dir_ / "a.txt").string() + "\n");
  char file[260] = "";
  // A null title, filter, extension and folder are all accepted. The absolute answer still
  // resolves, and the title falls back to "Открыть".
  EXPECT_EQ(lib_.ChooseFileDlg(nullptr, nullptr, nullptr, nullptr, nullptr, file), 0);
  EXPECT_EQ(std::string(file), Ansi((dir_ / "a.txt").string()));
  EXPECT_NE(Screen().find("== Открыть =="), std::string::npos);
  // A null buffer fails with -1 instead of crashing.
  EXPECT_EQ(lib_.ChooseFileDlg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // An empty initial folder is the current one.
  fs::path before = fs::current_path();
  // The process folder is changed only around this one call. An empty initial folder must resolve
  // "a.txt" against it.
  fs::current_path(dir_);
  Answers("a.txt\n");
  EXPECT_EQ(lib_.ChooseFileDlg(nullptr, nullptr, nullptr, nullptr, "", file), 0);
  fs::current_path(before);
  EXPECT_EQ(std::string(file), Ansi((dir_ / "a.txt").string()));
}

// ---- CtrlService -----------------------------------------------------------

class SetupAidServiceTest : public SetupAidTest {
 protected:
  // Every service test needs the temporary service manager database. Without it, the assertion
  // ends the test before any case runs.
  void SetUp() override {
    SetupAidTest::SetUp();
    ASSERT_NE(db_.Manager(), nullptr) << GetLastError();
  }
  // Each installed service is first sent control 200, then asked to stop. Only once it has stopped
  // is it deleted, so no test service outlives its test.
  void TearDown() override {
    for (SC_HANDLE h : db_.Installed()) {
      SERVICE_STATUS st{};
      ControlService(h, 200, &st);
      ControlService(h, SERVICE_CONTROL_STOP, &st);
      WaitForState(h, SERVICE_STOPPED);
      DeleteService(h);
    }
  }

  // Installs the test service; started with `mode` unless it is null.
  SC_HANDLE Install(const wchar_t* name, const wchar_t* mode) {
    // Every test service runs the same SETUPAID_TEST_SERVICE program, under the name given.
    SC_HANDLE h = db_.Install(name, kel::Utf8ToUtf16(SETUPAID_TEST_SERVICE));
    EXPECT_NE(h, nullptr) << GetLastError();
    if (h && mode) {
      // The mode becomes the single start argument. The state each test expects depends on it.
      LPCWSTR args[] = {mode};
      EXPECT_TRUE(StartServiceW(h, 1, args)) << GetLastError();
    }
    return h;
  }
  // Bounded: the test service reports within moments.
  static bool WaitForState(SC_HANDLE h, DWORD state) { return scm::testing::xTTempServiceRoot::WaitState(h, state); }

  scm::testing::xTTempServiceRoot db_{"setupaid_scm"};
};

// One service per state. SvcStopped and SvcStarting need no wait here: the second case below
// relies only on SvcStarting not being stopped.
TEST_F(SetupAidServiceTest, CommandsOnEachState) {
  SC_HANDLE stopped = Install(L"SvcStopped", nullptr);
  SC_HANDLE running = Install(L"SvcRunning", L"running");
  SC_HANDLE starting = Install(L"SvcStarting", L"starting");
  SC_HANDLE paused = Install(L"SvcPaused", L"paused");
  SC_HANDLE stopping = Install(L"SvcStopping", L"stopping");
  ASSERT_TRUE(WaitForState(running, SERVICE_RUNNING));
  ASSERT_TRUE(WaitForState(paused, SERVICE_PAUSED));
  // SvcStopping is first brought to running, then asked to stop, and is expected to remain in
  // stop-pending.
  ASSERT_TRUE(WaitForState(stopping, SERVICE_RUNNING));
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(stopping, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitForState(stopping, SERVICE_STOP_PENDING));
  (void)stopped;
  (void)starting;

  struct Case {
    const char* service;
    const char* command;
    int result;
  };
  // Service names and commands are both matched regardless of case. "pause" and "" are unknown
  // commands. Starting a running service and stopping a stopped one are refused. A name that
  // cannot be opened gives 0 for every command.
  const Case cases[] = {
      {"SvcStopped", "is_exist", 1},   {"svcstopped", "IS_EXIST", 1}, {"SvcStopped", "is_run", 0},
      {"SvcStopped", "IS_RUN", 0},     {"SvcStopped", "stop", 0},     {"SvcStopped", "pause", 0},
      {"SvcStopped", "", 0},           {"SvcRunning", "is_run", 1},   {"SvcRunning", "Is_Run", 1},
      {"SvcStarting", "is_run", 1},    {"SvcPaused", "is_run", 1},    {"SvcStopping", "is_run", 1},
      {"SvcRunning", "start", 0},      {"SvcRunning", "pause", 0},    {"NoSuchService", "is_exist", 0},
      {"NoSuchService", "is_run", 0},  {"NoSuchService", "start", 0}, {"NoSuchService", "stop", 0},
      {"bad/name", "is_exist", 0},     {"", "is_exist", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lib_.CtrlService(c.service, c.command), c.result) << c.service << " " << c.command;
  // Null arguments give 0 before the service manager is ever opened.
  EXPECT_EQ(lib_.CtrlService(nullptr, "is_exist"), 0);
  EXPECT_EQ(lib_.CtrlService("SvcStopped", nullptr), 0);

  // start and stop ask and do not wait.
  EXPECT_EQ(lib_.CtrlService("SvcStopped", "START"), 1);
  // CtrlService returns as soon as the request is accepted, so the test waits for the state change
  // itself.
  ASSERT_TRUE(WaitForState(stopped, SERVICE_RUNNING));
  EXPECT_EQ(lib_.CtrlService("SvcStopped", "is_run"), 1);
  EXPECT_EQ(lib_.CtrlService("SvcStopped", "Stop"), 1);
  ASSERT_TRUE(WaitForState(stopped, SERVICE_STOPPED));
  EXPECT_EQ(lib_.CtrlService("SvcStopped", "is_run"), 0);
}

// The service exists, but an ordinary user cannot open it with all rights. That is reported
// exactly like a missing service.
TEST_F(SetupAidServiceTest, ServiceWithoutFullRightsCountsAsMissing) {
  Install(L"SvcStopped", nullptr);
  uid_t ordinary = OrdinaryUid();
  if (geteuid() != 0 || ordinary == 0) GTEST_SKIP() << "needs root and an ordinary account";
  ScopedEuid as(ordinary);
  // is_exist is expected to give 0 here even though the service is installed.
  EXPECT_EQ(lib_.CtrlService("SvcStopped", "is_exist"), 0);
}

// ---- LaunchProc ------------------------------------------------------------

class SetupAidLaunchTest : public SetupAidTest {
 protected:
  // The variable passes through the library's spawn, which uses the caller's environment. This is
  // how the probe knows where to write.
  void SetUp() override {
    SetupAidTest::SetUp();
    report_ = dir_ / "report.txt";
    setenv("SETUPAID_PROBE_REPORT", report_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SETUPAID_PROBE_REPORT");
    SetupAidTest::TearDown();
  }
  // The report is removed once read. A case whose probe never ran then finds no report, rather
  // than the one left by the previous case.
  std::string Report() {
    std::string r = ReadAll(report_);
    fs::remove(report_);
    return r;
  }
  fs::path report_;
};

TEST_F(SetupAidLaunchTest, ArgumentsExitCodesAndOptions) {
  // The probe's path is quoted, so a path containing blanks stays one program name.
  const std::string probe = std::string("\"") + SETUPAID_PROBE + "\"";
  struct Case {
    std::string line;
    const char* options;
    std::uint32_t code;
    std::string args;
  };
  // Trace of the first line: "b c" is one quoted argument. In d\"e a single backslash before a
  // quote is an odd count, so it gives no backslash and a literal quote: d"e. Signal 15 gives 128
  // + 15 = 143. The 1251 argument arrives in the probe as UTF-8.
  const Case cases[] = {
      {probe + " a \"b c\" d\\\"e", nullptr, 0, "arg=a\narg=b c\narg=d\"e\n"},
      {probe + " exit 7", "", 7, "arg=exit\narg=7\n"},
      {probe + " exit 255", "hi", 255, "arg=exit\narg=255\n"},
      {probe + " signal 15", "xi", 128 + 15, "arg=signal\narg=15\n"},
      {probe + " " + Ansi("аргумент"), "x", 0, "arg=аргумент\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::uint32_t code = 12345;
    // code starts at 12345, so a call that never writes the exit code shows up as a mismatch.
    EXPECT_EQ(lib_.LaunchProc(c.line.c_str(), nullptr, c.options, &code), 1);
    EXPECT_EQ(code, c.code);
    // The argument lines open the probe's report, so the expected text must sit at position 0.
    EXPECT_EQ(Report().find(c.args), 0u);
  }
  // No exit code wanted: it still waits for the end.
  EXPECT_EQ(lib_.LaunchProc((probe + " exit 3").c_str(), nullptr, nullptr, nullptr), 1);
  // The report exists only if the probe ran to the end, even with no place given for its exit
  // code.
  EXPECT_NE(Report().find("arg=exit"), std::string::npos);
}

// Sets a signal's disposition for the scope and restores it on every way out.
class ScopedSignal {
 public:
  // The previous action is kept in old_ and put back by the destructor, even when an assertion
  // leaves the test early.
  ScopedSignal(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigaction(sig_, &sa, &old_);
  }
  ~ScopedSignal() { sigaction(sig_, &old_, nullptr); }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int sig_;
  struct sigaction old_{};
};

// A caller that ignores SIGCHLD (a shell's trap '' CHLD) has its children
// reaped by the system; the program's own code must still come back, and the
// caller's setting must stay as it was.
TEST_F(SetupAidLaunchTest, ExitCodeWhenTheCallerIgnoresChildSignals) {
  const std::string probe = std::string("\"") + SETUPAID_PROBE + "\"";
  // With SIGCHLD ignored, a program the caller waited for directly would be reaped by the system
  // and its status lost. The expected codes prove that the status comes back through the helper
  // process.
  ScopedSignal ignored(SIGCHLD, SIG_IGN);
  struct Case {
    std::string line;
    const char* options;
    std::uint32_t code;
  };
  const Case cases[] = {
      {probe + " exit 5", nullptr, 5},
      {probe + " exit 0", "h", 0},
      {probe + " signal 15", nullptr, 128 + 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::uint32_t code = 12345;
    EXPECT_EQ(lib_.LaunchProc(c.line.c_str(), nullptr, c.options, &code), 1);
    EXPECT_EQ(code, c.code);
  }
  std::uint32_t code = 99;
  // The folder does not exist, so the start fails and LaunchProc returns 0. code stays at its
  // earlier value of 99.
  EXPECT_EQ(lib_.LaunchProc(probe.c_str(), "/no/such/folder", nullptr, &code), 0);
  EXPECT_EQ(code, 99u);
  struct sigaction now{};
  sigaction(SIGCHLD, nullptr, &now);
  // The library must leave the caller's own SIGCHLD setting exactly as it found it.
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST_F(SetupAidLaunchTest, ChildStartsClean) {
  // A descriptor without close-on-exec, a blocked and an ignored signal.
  int fd = open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are already open, so this one lands at 3 or above: it falls inside the
  // range that the spawn closes.
  ASSERT_GE(fd, 3);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // SIGUSR2 blocked and SIGUSR1 ignored in the caller. The child must start with neither.
  sigprocmask(SIG_BLOCK, &usr2, &old_mask);
  struct sigaction ignore{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &old_usr1);

  std::string line = std::string(SETUPAID_PROBE);
  // The program name is not quoted. The bare path has no blanks, so it splits as a single program
  // name.
  EXPECT_EQ(lib_.LaunchProc(line.c_str(), nullptr, nullptr, nullptr), 1);
  std::string plain = Report();
  EXPECT_EQ(lib_.LaunchProc(line.c_str(), nullptr, "h", nullptr), 1);
  std::string hidden = Report();

  // The caller's state is restored before any expectation runs, so a failure cannot leave it
  // altered.
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  close(fd);

  for (const std::string& r : {plain, hidden}) {
    // The probe lists its open descriptors. Neither the inherited descriptor nor any other at
    // number 3 may be among them.
    EXPECT_EQ(r.find("fd" + std::to_string(fd) + "="), std::string::npos) << r;
    EXPECT_EQ(r.find("fd3="), std::string::npos) << r;
    EXPECT_NE(r.find("blocked_usr2=0\n"), std::string::npos) << r;
    EXPECT_NE(r.find("ignored_usr1=0\n"), std::string::npos) << r;
  }
  // Only the "h" run starts a new session, with all three standard descriptors on /dev/null.
  EXPECT_NE(hidden.find("session_leader=1\n"), std::string::npos) << hidden;
  for (const char* std_fd : {"fd0=/dev/null\n", "fd1=/dev/null\n", "fd2=/dev/null\n"})
    EXPECT_NE(hidden.find(std_fd), std::string::npos) << hidden;
  // Without "h", the child stays in the caller's session.
  EXPECT_NE(plain.find("session_leader=0\n"), std::string::npos) << plain;
}

TEST_F(SetupAidLaunchTest, ProgramAndFolder) {
  fs::path bin = fs::path(SETUPAID_PROBE).parent_path();
  fs::create_directories(dir_ / "work");
  fs::path before = fs::current_path();
  // The process moves to the parent of the probe's folder, so a relative "bin/probe" can be found
  // only from the caller's folder.
  fs::current_path(bin.parent_path());
  std::string relative = bin.filename().string() + "/" + fs::path(SETUPAID_PROBE).filename().string();
  // The same path with a backslash, which the lookup turns into '/'.
  std::string backslashed = bin.filename().string() + "\\" + fs::path(SETUPAID_PROBE).filename().string();
  std::string work = (dir_ / "work").string();
  // The program is found from the caller's folder, then runs in its own.
  EXPECT_EQ(lib_.LaunchProc(relative.c_str(), work.c_str(), nullptr, nullptr), 1);
  // A relative program is found from the caller's folder, but runs in the folder passed to
  // LaunchProc.
  EXPECT_NE(Report().find("cwd=" + work + "\n"), std::string::npos);
  EXPECT_EQ(lib_.LaunchProc(backslashed.c_str(), nullptr, nullptr, nullptr), 1);
  // With a null folder, the program runs in the caller's folder.
  EXPECT_NE(Report().find("cwd=" + bin.parent_path().string() + "\n"), std::string::npos);
  fs::current_path(before);

  // A name alone is looked up on PATH.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The probe's folder goes first on PATH, so a bare name finds the probe before any other file of
  // that name.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  std::uint32_t code = 0;
  EXPECT_EQ(lib_.LaunchProc((fs::path(SETUPAID_PROBE).filename().string() + " exit 4").c_str(), nullptr,
                            nullptr, &code),
            1);
  EXPECT_EQ(code, 4u);
  // The caller's PATH is put back before the failure cases, which rely on "no-such-program-tarn"
  // not being found.
  setenv("PATH", old_path.c_str(), 1);

  // Programs that cannot be started.
  WriteAll(dir_ / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* line;
    const char* folder;
  };
  std::string not_exec = (dir_ / "not-executable").string();
  std::string probe = SETUPAID_PROBE;
  // The cases: a name not on PATH, a missing path, a file without execute permission, a folder
  // (not a regular file), an unusable working folder, an empty line, a line of blanks only (no
  // program name), and a null line.
  const Case cases[] = {{"no-such-program-tarn", nullptr},
                        {"/no/such/program", nullptr},
                        {not_exec.c_str(), nullptr},
                        {dir_.c_str(), nullptr},
                        {probe.c_str(), "/no/such/folder"},
                        {"", nullptr},
                        {"   ", nullptr},
                        {nullptr, nullptr}};
  for (const Case& c : cases) {
    code = 99;
    EXPECT_EQ(lib_.LaunchProc(c.line, c.folder, nullptr, &code), 0) << (c.line ? c.line : "(null)");
    // Every failure must leave the exit code untouched.
    EXPECT_EQ(code, 99u);
  }
}

}  // namespace

namespace {

// ---- CheckSQL --------------------------------------------------------------

const char* const kClosing =
    "\nУстановка MSDE 2000 будет пропущена.\n"
    "Обратитесь за помощью к администратору или\n"
    "деинсталлируйте установленный ранее SQL Server/MSDE\n"
    "и повторите установку.";
// The tests build the expected box texts from these pieces and compare them exactly.
const char* const kSettingsHead =
    "SQL Server обнаружен и соединение установлено,\n"
    "но следующие параметры отличаются от необходимых для работы:\n";
const char* const kSettingsTail = "Устанавливаемый продукт требует других настроек SQL Server.\n";
// The sort order reported by the default script. Its exact text counts: the same text with a
// trailing blank is reported as a wrong setting.
const char* const kGoodSort = "charset=cp1251 sort_order=dictionary_251 charset_num=5 sort_order_num=105";

// The driver manager reads its ini files once per process, so every check
// runs in a child of its own, with the scripted driver registered as
// "SQL Server" in an odbcinst.ini of the test.
class SetupAidSqlTest : public SetupAidServiceTest {
 protected:
  // ODBC variables point the driver manager at the test's own ini files. TARN_TEST_ODBC_SCRIPT
  // tells the scripted driver which answers to give and where to log.
  void SetUp() override {
    SetupAidServiceTest::SetUp();
    setenv("ODBCSYSINI", dir_.c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);
    setenv("TARN_TEST_ODBC_SCRIPT", (dir_ / "script").c_str(), 1);
    WriteAll(dir_ / "odbc.ini", "");
    Register("SQL Server");
    // Only the part before the first '.' becomes the host name, so the checks see PC1.
    WriteAll(dir_ / "computername", "PC1.example.org\n");
  }
  void TearDown() override {
    for (const char* v : {"ODBCSYSINI", "ODBCINSTINI", "ODBCINI", "TARN_TEST_ODBC_SCRIPT"}) unsetenv(v);
    SetupAidServiceTest::TearDown();
  }
  // Replaces odbcinst.ini with a single driver section, so only the last registration is ever
  // visible.
  void Register(const char* description, const std::string& driver = SETUPAID_TEST_ODBC) {
    WriteAll(dir_ / "odbcinst.ini", std::string("[") + description + "]\nDescription=test\nDriver=" + driver + "\n");
  }
  // A server that answers every check as the product needs, with changes.
  void Script(const std::string& changes, bool good_defaults = true) {
    // The log line comes first, then the defaults: info72 15, info93 3, a version 8.00.760 text
    // and the good sort order. A test's changes are appended after them and override them.
    std::string script = "log=" + (dir_ / "driver.log").string() + "\n";
    if (good_defaults)
      script += "info72=15\ninfo93=3\nquery.sp_server_info 2=Microsoft SQL Server  2000 - 8.00.760 (Intel X86) "
                "\\n\\tDec 17 2002\nquery.sp_server_info 18=" + std::string(kGoodSort) + "\n";
    // Later lines win.
    WriteAll(dir_ / "script", script + changes);
  }
  // Old calls and driver logs are removed first, so Box and DriverLog describe only this check.
  // The check runs in a child with the default 20 second bound.
  int Check(void* owner = nullptr) {
    fs::remove(dir_ / "calls");
    fs::remove(dir_ / "driver.log");
    OwnerFn check = lib_.CheckSQL;
    // The lambda runs in the forked child, which has its own copies of check and owner, so
    // capturing them by reference is fine here.
    return InChild([&] { return check(owner); });
  }
  std::string DriverLog() const { return ReadAll(dir_ / "driver.log"); }
  // The one box of the last check, or an empty call.
  sTCall Box() const {
    // More than one record after a single check fails the expectation. None gives an empty call,
    // whose kind is empty.
    auto calls = Calls();
    EXPECT_LE(calls.size(), 1u);
    return calls.empty() ? sTCall{} : calls[0];
  }
  // The version is followed by a blank, then a backslash-n written into the script, then the
  // line's own end.
  static std::string VersionText(const std::string& version) {
    return "query.sp_server_info 2=Microsoft SQL Server  " + version + " \\n\n";
  }
};

// No driver log at all shows that the driver was never asked to connect when either the service or
// the exactly named driver was missing.
TEST_F(SetupAidSqlTest, NothingToCheck) {
  Script("");
  EXPECT_EQ(Check(), 0);  // the driver, but no service
  EXPECT_TRUE(Calls().empty());
  Install(L"MSSQLServer", nullptr);
  Register("FreeTDS");
  EXPECT_EQ(Check(), 0);  // a service, but no driver of that name
  Register("sql server");
  EXPECT_EQ(Check(), 0);  // the description compares exactly
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(DriverLog(), "");
}

TEST_F(SetupAidSqlTest, Versions) {
  Install(L"MSSQLServer", nullptr);
  struct Case {
    const char* text;  // the server's version text
    int result;
    const char* shown;  // the version in the box, when there is one
  };
  const Case cases[] = {
      {"Microsoft SQL Server  2000 - 8.00.760 (Intel X86) \\n\\tDec 17 2002", 3, nullptr},
      {"Microsoft SQL Server  2000 - 8.00.194 (Intel X86) ", 2, "8.00.194"},
      {"Microsoft SQL Server  7.00.842\\t", 3, nullptr},
      {"Microsoft SQL Server  7.00.623\\n", 2, "7.00.623"},
      {"Microsoft SQL Server  9.00.1399 x", 3, nullptr},
      {"Microsoft SQL Server  10.50.1600 x", 3, nullptr},
      {"Microsoft SQL Server  without a version", 2, "???"},
      {"Microsoft SQL Server  8.00.760", 2, "???"},  // no separator after it
      {"8.00.760 at the start", 2, "???"},           // none before it
      {"x .", 2, "???"},                             // a '.' near the end
      {"x 8.0", 2, "???"},
      {"x 8..", 2, "???"},
      {".00.760 x", 2, "???"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Script(std::string("query.sp_server_info 2=") + c.text + "\n");
    EXPECT_EQ(Check(), c.result);
    sTCall box = Box();
    if (!c.shown) {
      EXPECT_TRUE(box.kind.empty());
      continue;
    }
    ASSERT_EQ(box.kind, "box");
    EXPECT_EQ(box.fields[0], "16");
    EXPECT_EQ(box.fields[1], Ansi("Проверка SQL Server"));
    EXPECT_EQ(box.fields[2], Ansi(std::string(kSettingsHead) + " - версия (" + c.shown + ");\n" + kSettingsTail +
                                  kClosing));
  }
  // Case and sort order are asked of version 7 only.
  Script(VersionText("9.00.1399"));
  // Version 9 skips the version 7 queries, and its default instance is reached with an empty
  // SERVER= and a trusted connection.
  EXPECT_EQ(Check(), 3);
  EXPECT_EQ(DriverLog().find("sp_server_info 18"), std::string::npos) << DriverLog();
  EXPECT_EQ(DriverLog().find("info 93"), std::string::npos) << DriverLog();
  EXPECT_NE(DriverLog().find("connect 0 none DRIVER={SQL Server};SERVER=;Trusted_Connection=yes\n"),
            std::string::npos)
      << DriverLog();
}

// A server whose port accepts and then says nothing must not hold the
// check: the driver gets its login and connection time-outs before it
// connects, and each statement its query time-out.
TEST_F(SetupAidSqlTest, TimeOutsSetBeforeConnecting) {
  // Version 7 makes the check run both its statements: the version query and the sort order query.
  Install(L"MSSQLServer", nullptr);
  Script(VersionText("7.00.842"));
  EXPECT_EQ(Check(), 3);
  std::string log = DriverLog();
  // The test expects two attribute settings with value 10 to appear in the log before the first
  // "connect" line.
  size_t login = log.find("attr 103 10\n"), connection = log.find("attr 113 10\n"), connect = log.find("connect ");
  ASSERT_NE(login, std::string::npos) << log;
  ASSERT_NE(connection, std::string::npos) << log;
  EXPECT_LT(login, connect) << log;
  EXPECT_LT(connection, connect) << log;
  // Each statement: the version and the sort order.
  size_t queries = 0;
  // Counts the statements executed with value 10 set just before them. Exactly two are expected.
  for (size_t at = log.find("stmt attr 0 10\nexec "); at != std::string::npos;
       at = log.find("stmt attr 0 10\nexec ", at + 1))
    ++queries;
  EXPECT_EQ(queries, 2u) << log;
}

TEST_F(SetupAidSqlTest, SeveralSettingsWrongInOneBox) {
  Install(L"MSSQLServer", nullptr);
  // Version 7.00.623, info72 7, info93 1 and a wrong sort order: all four lines must appear
  // together in one box.
  Script(VersionText("7.00.623") + "info72=7\ninfo93=1\nquery.sp_server_info 18=charset=iso_1\n");
  EXPECT_EQ(Check(), 2);
  sTCall box = Box();
  ASSERT_EQ(box.kind, "box");
  // The "c" of "чувствительноcть" is Latin.
  EXPECT_EQ(box.fields[2], Ansi(std::string(kSettingsHead) + " - версия (7.00.623);\n" +
                                " - порядок сортировки (charset=iso_1);\n" +
                                " - чувствительно" + "c" + "ть к регистру символов (UPPER);\n" +
                                " - изолированность транзакций (NOT SERIALIZABLE);\n" + kSettingsTail + kClosing));

  // Failed queries count as wrong: the version as "???", the sort order empty,
  // the case by its preset.
  struct Case {
    std::string script;
    std::string lines;
  };
  const Case cases[] = {
      {"info72=8\ninfo93=2\n" + VersionText("7.00.842"), " - чувствительно" "c" "ть к регистру символов (LOWER);\n"},
      {"info72=8\ninfo93=4\n" + VersionText("7.00.842"), " - чувствительно" "c" "ть к регистру символов (MIXED);\n"},
      {"info72=8\ninfo93=9\n" + VersionText("7.00.842"), " - чувствительно" "c" "ть к регистру символов (\?\?\?);\n"},
      {"info72=8\ninfo93=3\n" + VersionText("7.00.842") + "query.sp_server_info 18=" + kGoodSort + " \n",
       std::string(" - порядок сортировки (") + kGoodSort + " );\n"},
  };
  for (const Case& c : cases) {
    Script(c.script);
    EXPECT_EQ(Check(), 2);
    box = Box();
    ASSERT_EQ(box.kind, "box");
    EXPECT_EQ(box.fields[2], Ansi(kSettingsHead + c.lines + kSettingsTail + kClosing));
  }
  // Without the default values, the sort order line is empty and the case line shows MIXED. A
  // transaction line is added as well.
  Script(VersionText("7.00.842"), false);  // no info values, no sort order
  EXPECT_EQ(Check(), 2);
  box = Box();
  ASSERT_EQ(box.kind, "box");
  EXPECT_EQ(box.fields[2], Ansi(std::string(kSettingsHead) + " - порядок сортировки ();\n" +
                                " - чувствительно" + "c" + "ть к регистру символов (MIXED);\n" +
                                " - изолированность транзакций (NOT SERIALIZABLE);\n" + kSettingsTail + kClosing));
  Script("info72=8\n", false);  // no version either
  EXPECT_EQ(Check(), 2);
  EXPECT_EQ(Box().fields[2], Ansi(std::string(kSettingsHead) + " - версия (\?\?\?);\n" + kSettingsTail + kClosing));
}

TEST_F(SetupAidSqlTest, NamedInstances) {
  struct Case {
    std::vector<const wchar_t*> services;
    const char* server;
  };
  // The instance keeps the case of its service name. An empty instance name, or the presence of
  // the default service, gives an empty SERVER=. "AMSSQL$X" does not match. Of B and C, B is used.
  const Case cases[] = {
      {{L"MSSQL$SHOP"}, "SERVER=PC1\\SHOP;"},
      {{L"mssql$Shop"}, "SERVER=PC1\\Shop;"},
      {{L"MSSQL$"}, "SERVER=;"},
      {{L"MSSQL$SHOP", L"MSSQLServer"}, "SERVER=;"},
      {{L"AMSSQL$X", L"MSSQL$B", L"MSSQL$C"}, "SERVER=PC1\\B;"},
  };
  Script("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    std::vector<SC_HANDLE> installed;
    for (const wchar_t* name : c.services) installed.push_back(Install(name, nullptr));
    EXPECT_EQ(Check(), 3);
    EXPECT_NE(DriverLog().find(std::string("DRIVER={SQL Server};") + c.server + "Trusted_Connection=yes\n"),
              std::string::npos)
        << DriverLog();
    // Each case removes its own services, so the next case sees only its own.
    for (SC_HANDLE h : installed) db_.Uninstall(h);
  }
  // A computer name too long for 15 characters is left out.
  Install(L"MSSQL$SHOP", nullptr);
  // This name is 21 characters, more than the 15 the check allows. The host part is then left
  // empty, giving SERVER=\SHOP.
  WriteAll(dir_ / "computername", "a-very-long-host-name\n");
  EXPECT_EQ(Check(), 3);
  EXPECT_NE(DriverLog().find("SERVER=\\SHOP;"), std::string::npos) << DriverLog();
}

TEST_F(SetupAidSqlTest, ConnectionRefusedAndPrompts) {
  Install(L"MSSQLServer", nullptr);
  void* const owner = reinterpret_cast<void*>(0x1234);
  const std::string service_found = "Драйвер и служба SQL Server обнаружены";
  const std::string tail = ", но установить соединение не удалось.\nПроверка настроек SQL Server будет пропущена.\n";
  struct Case {
    const char* what;
    std::string script;
    void* owner;
    int result;
    int prompts;
  };
  // "noprompt" scripts the first connect and "prompt" the prompting ones. The expected prompt
  // counts show that retrying stops on cancel, on success, on a repeated error, and after three
  // different errors, even though a fourth attempt would have succeeded. With no owner there is no
  // prompt at all.
  const Case cases[] = {
      {"the user cancels the dialog", "noprompt=error 28000 18456\nprompt=nodata\n", owner, 1, 1},
      {"the dialog helps", "noprompt=error 28000 18456\nprompt=error 28000 18456;ok\n", owner, 3, 2},
      {"no data at once", "noprompt=nodata\n", owner, 1, 0},
      {"the driver repeats its error", "noprompt=error 28000 18456\nprompt=error HYC00 0\n", owner, 1, 2},
      {"a new error each time", "noprompt=error 28000 1\nprompt=error 08001 1;error 08001 2;error 08001 3;ok\n",
       owner, 1, 3},
      {"no owner, no prompt", "noprompt=error 28000 18456\nprompt=ok\n", nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.script);
    EXPECT_EQ(Check(c.owner), c.result);
    std::string log = DriverLog();
    size_t prompts = 0;
    // Every prompting connect in the log must carry the owner.
    for (size_t at = log.find("connect 2 "); at != std::string::npos; at = log.find("connect 2 ", at + 1)) {
      ++prompts;
      EXPECT_EQ(log.compare(at, 16, "connect 2 owner "), 0) << log;
    }
    EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << log;
    if (c.result != 1) continue;
    sTCall box = Box();
    ASSERT_EQ(box.kind, "box");
    // A connection failure always shows a box with style 48 and gives 1.
    EXPECT_EQ(box.fields[0], "48");
    EXPECT_EQ(box.fields[2], Ansi(service_found + tail + kClosing));
  }
}

TEST_F(SetupAidSqlTest, Windows9xFamily) {
  WriteAll(dir_ / "win9x", "");
  Script("");
  EXPECT_EQ(Check(), 3);  // no service needed
  // In the 9x family the check needs no service, and connects with UID=sa rather than a trusted
  // connection.
  EXPECT_NE(DriverLog().find("DRIVER={SQL Server};SERVER=;UID=sa\n"), std::string::npos) << DriverLog();
  Script("noprompt=error 28000 18456\n");
  EXPECT_EQ(Check(), 1);
  sTCall box = Box();
  ASSERT_EQ(box.kind, "box");
  EXPECT_EQ(box.fields[2], Ansi(std::string("Драйвер SQL Server обнаружен, но установить соединение не удалось.\n"
                                            "Проверка настроек SQL Server будет пропущена.\n") +
                                kClosing));
}

// One whole check in this process, so that the sanitizers see its memory.
TEST_F(SetupAidSqlTest, InProcess) {
  // No other check has run in this process, so reading the ini files once per process does no harm
  // here.
  Install(L"MSSQLServer", nullptr);
  Script("");
  EXPECT_EQ(lib_.CheckSQL(nullptr), 3);
  EXPECT_TRUE(Calls().empty());
}

// ---- CheckSQL with FreeTDS -------------------------------------------------

// A stand-in for the SQL browser on UDP 1434 of a loopback address of its
// own (127.0.x.y, so that parallel runs do not meet), answering every
// instance request with one TCP port on that address: a port that accepts
// and never speaks ("silent"), or one where nothing listens ("closed").
class xTBrowserStandIn {
 public:
  // silent: the port accepts connections but never speaks. closed: the port is bound but nobody
  // listens on it, so connections are refused.
  enum class ePort { silent, closed };

  explicit xTBrowserStandIn(ePort kind) {
    for (unsigned attempt = 0; attempt < 64 && udp_ < 0; ++attempt) {
      // The pid spreads parallel runs over different addresses. Example: pid 1000 gives n = 1256
      // on the first attempt. If port 1434 is taken there, the next attempt is (1000 + 7919) %
      // 65000 + 256 = 9175. This continues for at most 64 attempts.
      unsigned n = (static_cast<unsigned>(getpid()) + attempt * 7919u) % 65000u + 256u;
      address_ = (127u << 24) | n;
      udp_ = Bound(SOCK_DGRAM, 1434);
    }
    if (udp_ < 0) return;
    // Port 0 lets the system pick a free port, which is read back below.
    tcp_ = Bound(SOCK_STREAM, 0);
    // A closed port stays bound, which keeps its number from being reused, but never listens.
    if (tcp_ < 0 || (kind == ePort::silent && listen(tcp_, 16) != 0)) return;
    sockaddr_in at{};
    socklen_t len = sizeof at;
    getsockname(tcp_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    // No thread is started if the pipe fails, so ok() then reports false.
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    server_ = std::thread([this] { Serve(); });
  }
  ~xTBrowserStandIn() {
    // A running server blocks in poll, and only the byte written to the pipe wakes it to return.
    if (server_.joinable()) {
      char c = 0;
      EXPECT_EQ(write(stop_[1], &c, 1), 1);
      server_.join();
    }
    for (int fd : {udp_, tcp_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  xTBrowserStandIn(const xTBrowserStandIn&) = delete;
  xTBrowserStandIn& operator=(const xTBrowserStandIn&) = delete;

  // True only when every step succeeded and the server thread is running.
  bool ok() const { return server_.joinable(); }
  // The address as one decimal number: a host name without a dot, as the
  // check's computer name must be, that needs no name service.
  std::string HostName() const { return std::to_string(address_); }

 private:
  int Bound(int type, std::uint16_t port) const {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(address_);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  // A request is 0x04 and the instance name; the answer 0x05, a 16-bit
  // length and "name;value;" pairs.
  void Serve() {
    for (;;) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop pipe is checked before any datagram, so a pending request never delays the
      // shutdown.
      if (p[1].revents) return;
      char request[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // One byte is kept free for the NUL that turns the instance name into a C string.
      ssize_t n = recvfrom(udp_, request, sizeof request - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Anything shorter than the type byte plus one name byte, or without type 4, is ignored.
      if (n < 2 || request[0] != 4) continue;
      request[n] = 0;
      std::string body = std::string("ServerName;PC1;InstanceName;") + (request + 1) +
                         ";IsClustered;No;Version;8.00.760;tcp;" + std::to_string(port_) + ";;";
      // The length is little-endian. Example: a 300-byte body gives bytes 0x2C and 0x01.
      std::string answer = {'\x05', static_cast<char>(body.size() & 0xFF), static_cast<char>(body.size() >> 8)};
      answer += body;
      sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::uint32_t address_ = 0;
  int udp_ = -1, tcp_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread server_;
};

// Debian's FreeTDS driver (tdsodbc) registered as "SQL Server", with a
// configuration file of its own so that the machine's does not count.
class SetupAidFreeTdsTest : public SetupAidSqlTest {
 protected:
  // The base SetUp runs first, so the skip can come only after the ODBC environment is already in
  // place. TearDown still clears it.
  void SetUp() override {
    SetupAidSqlTest::SetUp();
    // An empty SETUPAID_FREETDS, or a file that does not exist, means the driver is not available.
    if (std::string(SETUPAID_FREETDS).empty() || !fs::exists(SETUPAID_FREETDS))
      GTEST_SKIP() << "FreeTDS (tdsodbc) is not installed";
    Register("SQL Server", SETUPAID_FREETDS);
    WriteAll(dir_ / "freetds.conf", "");
    // FREETDSCONF points FreeTDS at an empty file, so the machine's own configuration has no
    // effect.
    setenv("FREETDSCONF", (dir_ / "freetds.conf").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FREETDSCONF");
    SetupAidSqlTest::TearDown();
  }
  // The named instance SHOP on the stand-in's address.
  void NamedInstance(const xTBrowserStandIn& browser) {
    Install(L"MSSQL$SHOP", nullptr);
    WriteAll(dir_ / "computername", browser.HostName() + "\n");
  }
};

TEST_F(SetupAidFreeTdsTest, ClosedPortAndDefaultInstance) {
  xTBrowserStandIn browser(xTBrowserStandIn::ePort::closed);
  if (!browser.ok()) GTEST_SKIP() << "no loopback address for UDP 1434";
  NamedInstance(browser);
  void* const owner = reinterpret_cast<void*>(0x1234);
  // A refused connection gives 1 and a box. With an owner the result must be the same.
  EXPECT_EQ(Check(), 1);
  EXPECT_EQ(Box().kind, "box");
  EXPECT_EQ(Check(owner), 1);
  // FreeTDS refuses the empty SERVER= of a default instance.
  Install(L"MSSQLServer", nullptr);
  // With the default instance installed, the check targets an empty SERVER=, and the result must
  // still be 1.
  EXPECT_EQ(Check(), 1);
}

// The slow case: each connect waits out the time-outs. Both checks run at
// once; each must end within its bound (the check without an owner in 30 s,
// the one with an owner, whose driver dialog is tried too, in 90 s).
TEST_F(SetupAidFreeTdsTest, SilentPortIsBounded) {
  xTBrowserStandIn browser(xTBrowserStandIn::ePort::silent);
  if (!browser.ok()) GTEST_SKIP() << "no loopback address for UDP 1434";
  NamedInstance(browser);
  OwnerFn check = lib_.CheckSQL;
  const Clock::time_point start = Clock::now();
  // Both checks are started before either is waited on, so they run at the same time.
  pid_t without_owner = StartChild([&] { return check(nullptr); });
  pid_t with_owner = StartChild([&] { return check(reinterpret_cast<void*>(0x1234)); });
  // Both deadlines count from the common start. The second child therefore has 90 seconds in
  // total, not 90 seconds after the first one ends.
  EXPECT_EQ(WaitChild(without_owner, start + std::chrono::seconds(30)), 1);
  EXPECT_EQ(WaitChild(with_owner, start + std::chrono::seconds(90)), 1);
}

}  // namespace
