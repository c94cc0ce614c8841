// The terminal front-end of the boxes and the dialog, and its test seam.
#include "utilites/setupaid/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "utilites/setupaid/host.h"
#include "utilites/setupaid/win_text.h"

namespace setupaid {

namespace {

// Both terminals keep at most this many bytes of a line and drop the rest, which is the 4096-byte
// cut the header promises.
constexpr size_t kMaxLine = 4096;

// Owns the descriptor handed over by OpenTerminal and closes it when destroyed; copying is deleted
// so the descriptor is closed exactly once.
class xTTtyTerminal : public xITerminal {
 public:
  explicit xTTtyTerminal(int fd) : fd_(fd) {}
  ~xTTtyTerminal() override { close(fd_); }
  xTTtyTerminal(const xTTtyTerminal&) = delete;
  xTTtyTerminal& operator=(const xTTtyTerminal&) = delete;

  // write may take only part of the bytes, so the loop resumes at `done`; an interrupted call is
  // retried, and any other error or a zero result silently drops the rest.
  void Write(const std::string& utf8) override {
    size_t done = 0;
    while (done < utf8.size()) {
      ssize_t n = write(fd_, utf8.data() + done, utf8.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Reads one byte at a time so nothing past the newline is taken from the terminal, since each
  // box opens a fresh terminal and buffered input would be lost. `any` lets a last line without a
  // newline count: "abc" then end of input gives "abc" and true, and the next call gives false. CR
  // is dropped so "2\r\n" reads as "2"; bytes past kMaxLine are read but not kept.
  bool ReadLine(std::string& line) override {
    line.clear();
    bool any = false;
    for (;;) {
      char c;
      ssize_t n = read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any;  // end of input, or the terminal went away
      any = true;
      if (c == '\n') return true;
      if (c != '\r' && line.size() < kMaxLine) line.push_back(c);
    }
  }

 private:
  int fd_;
};

// Each Write reopens "screen" in append mode, so output from successive boxes and dialogs
// accumulates in one file.
class xTSeamTerminal : public xITerminal {
 public:
  explicit xTSeamTerminal(std::string dir) : dir_(std::move(dir)) {}

  void Write(const std::string& utf8) override {
    std::ofstream(dir_ + "/screen", std::ios::binary | std::ios::app) << utf8;
  }

  // Takes the first line of the answers file and leaves the rest there, so
  // that answers last across calls.
  bool ReadLine(std::string& line) override {
    std::string all;
    // An empty answers file is the end of input. Without a newline the whole content is the line
    // and the file is left empty.
    if (!ReadSeamFile("answers", &all) || all.empty()) return false;
    size_t end = all.find('\n');
    line = all.substr(0, end);
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    std::ofstream(dir_ + "/answers", std::ios::binary | std::ios::trunc)
        << (end == std::string::npos ? std::string() : all.substr(end + 1));
    return true;
  }

 private:
  std::string dir_;
};

// Strips spaces and tabs at both ends only; "  2\t" becomes "2", and an all-blank line becomes
// empty.
std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Per thread, so CommDlgExtendedError reports the last dialog of the calling thread; every
// GetOpenFileNameA resets it first.
thread_local std::uint32_t g_dialog_error = 0;

}  // namespace

std::unique_ptr<xITerminal> OpenTerminal() {
  std::string dir = TestDir();
  if (!dir.empty()) {
    // With the seam, a missing answers file means no terminal, just as a missing /dev/tty does.
    if (!ReadSeamFile("answers")) return nullptr;
    return std::make_unique<xTSeamTerminal>(dir);
  }
  // O_NOCTTY keeps the open from making it the controlling terminal, O_CLOEXEC keeps it out of
  // child processes; the open fails when the process has no controlling terminal.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Outside the foreground process group a read would stop the process.
  if (tcgetpgrp(fd) != getpgrp()) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<xTTtyTerminal>(fd);
}

// Each field is preceded by its byte length so fields holding newlines still parse: kind "box"
// with fields "0", "Cap", "Hi" appends "box 3\n1\n0\n3\nCap\n2\nHi\n".
void RecordCall(const std::string& kind, const std::vector<std::string>& fields) {
  std::string dir = TestDir();
  if (dir.empty()) return;
  std::ofstream out(dir + "/calls", std::ios::binary | std::ios::app);
  out << kind << " " << fields.size() << "\n";
  for (const std::string& f : fields) out << f.size() << "\n" << f << "\n";
}

// ---- message boxes ---------------------------------------------------------

namespace {

// `id` is what the box returns, `label` what is shown.
struct sTButton {
  int id;
  const char* label;
};

// The low four bits pick the set, and their order gives the numbers shown and the default index;
// values 7 to 15 fall back to OK alone.
std::vector<sTButton> ButtonsOf(unsigned flags) {
  const sTButton ok{IDOK, "ОК"}, cancel{IDCANCEL, "Отмена"}, abort{IDABORT, "Прервать"},
      retry{IDRETRY, "Повторить"}, ignore{IDIGNORE, "Пропустить"}, yes{IDYES, "Да"}, no{IDNO, "Нет"},
      again{IDTRYAGAIN, "Повторить попытку"}, cont{IDCONTINUE, "Продолжить"};
  switch (flags & 0xF) {
    case MB_OKCANCEL: return {ok, cancel};
    case MB_ABORTRETRYIGNORE: return {abort, retry, ignore};
    case MB_YESNOCANCEL: return {yes, no, cancel};
    case MB_YESNO: return {yes, no};
    case MB_RETRYCANCEL: return {retry, cancel};
    case MB_CANCELTRYCONTINUE: return {cancel, again, cont};
    default: return {ok};
  }
}

// Bits 4 to 7 pick the prefix; unlisted values such as 0x50 give none.
const char* IconWord(unsigned flags) {
  switch (flags & 0xF0) {
    case MB_ICONERROR: return "[Ошибка] ";
    case MB_ICONQUESTION: return "[Вопрос] ";
    case MB_ICONWARNING: return "[Внимание] ";
    case MB_ICONINFORMATION: return "[Сведения] ";
    default: return "";
  }
}

}  // namespace

int MessageBoxA(void*, const char* text, const char* caption, unsigned flags) {
  // Recorded before the terminal is opened, so a call is recorded even when the box answers at
  // once.
  RecordCall("box", {std::to_string(flags), caption ? caption : "", text ? text : ""});
  std::vector<sTButton> buttons = ButtonsOf(flags);
  // Bits 8 to 11 give the default index: MB_DEFBUTTON2 gives 1, the second button. An index past
  // the set falls back to the first, so MB_OK|MB_DEFBUTTON2 defaults to OK.
  size_t def = (flags >> 8) & 0xF;
  if (def >= buttons.size()) def = 0;
  std::unique_ptr<xITerminal> tty = OpenTerminal();
  if (!tty) return buttons[def].id;

  std::string screen = "\n" + std::string(IconWord(flags)) + Utf8FromAnsi(caption) + "\n" +
                       Utf8FromAnsi(text) + "\n";
  for (size_t i = 0; i < buttons.size(); ++i)
    screen += "  " + std::to_string(i + 1) + " - " + buttons[i].label +
              (i == def ? " (по умолчанию)\n" : "\n");
  tty->Write(screen);
  std::string line;
  for (;;) {
    tty->Write("Ваш выбор [" + std::to_string(def + 1) + "]: ");
    // End of input returns the default instead of prompting forever.
    if (!tty->ReadLine(line)) return buttons[def].id;
    line = Trimmed(line);
    if (line.empty()) return buttons[def].id;
    // Only one digit from 1 to the button count is accepted: with MB_YESNO "2" picks index 1,
    // IDNO, while "0", "12" or "a" prompt again.
    if (line.size() == 1 && line[0] >= '1' && static_cast<size_t>(line[0] - '0') <= buttons.size())
      return buttons[static_cast<size_t>(line[0] - '1')].id;
    tty->Write("Введите номер от 1 до " + std::to_string(buttons.size()) + ".\n");
  }
}

// ---- the open-file dialog --------------------------------------------------

namespace {

// Description and pattern pairs of a double-NUL list; a description
// without its pattern is dropped.
std::vector<std::pair<std::string, std::string>> FilterEntries(const char* filter) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!filter) return entries;
  while (*filter) {
    std::string description = filter;
    filter += description.size() + 1;
    // A description followed by the closing empty text is dropped: "Text\0*.txt\0All\0\0" gives
    // only ("Text", "*.txt").
    if (!*filter) break;
    std::string pattern = filter;
    filter += pattern.size() + 1;
    entries.emplace_back(description, pattern);
  }
  return entries;
}

// The typed name as an absolute path: '\' is a separator, a relative name
// starts in `base`, and the default extension goes on a name without one.
std::string AbsolutePath(std::string typed, const std::string& base, const std::string& ext) {
  // Backslashes become '/' before parsing so Windows-style names split into parts.
  // lexically_normal folds "." and ".." without touching the filesystem, and a name ending in a
  // separator has no filename and gets no extension. With base "/home/u" and ext "txt", "dir\\out"
  // becomes "/home/u/dir/out.txt" and "a.log" stays "/home/u/a.log".
  for (char& c : typed)
    if (c == '\\') c = '/';
  std::filesystem::path p(typed);
  if (p.is_relative()) p = std::filesystem::path(base) / p;
  p = p.lexically_normal();
  if (!ext.empty() && p.has_filename() && !p.filename().has_extension()) p += "." + ext;
  return p.string();
}

bool IsExistingFile(const std::string& path) {
  struct stat st{};
  // stat follows links; a failed stat counts as missing, and a directory is not a file.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The start name in the caller's buffer; none when it has no end within it.
std::string StartName(const OPENFILENAMEA& ofn) {
  // strnlen is bounded by nMaxFile, so a buffer with no NUL inside it is not read past and gives
  // no start name.
  size_t len = strnlen(ofn.lpstrFile, ofn.nMaxFile);
  return len < ofn.nMaxFile ? std::string(ofn.lpstrFile, len) : std::string();
}

// Returns false so that callers can end with `return Fail(code)`.
bool Fail(std::uint32_t code) {
  g_dialog_error = code;
  return false;
}

}  // namespace

bool GetOpenFileNameA(OPENFILENAMEA* ofn) {
  // Reset first so that a cancel leaves code 0.
  g_dialog_error = 0;
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return Fail(CDERR_DIALOGFAILURE);
  auto entries = FilterEntries(ofn->lpstrFilter);
  std::vector<std::string> fields = {std::to_string(ofn->Flags), ofn->lpstrTitle ? ofn->lpstrTitle : "",
                                     ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "",
                                     ofn->lpstrDefExt ? ofn->lpstrDefExt : ""};
  for (const auto& [description, pattern] : entries) {
    fields.push_back(description);
    fields.push_back(pattern);
  }
  RecordCall("dialog", fields);

  std::unique_ptr<xITerminal> tty = OpenTerminal();
  if (!tty) return Fail(CDERR_DIALOGFAILURE);

  // The initial folder and extension are converted to UTF-8 because the path work and the screen
  // use UTF-8; a null or empty folder means the current one.
  std::string base = Utf8FromAnsi(ofn->lpstrInitialDir);
  if (base.empty()) base = CurrentFolder();
  std::string ext = Utf8FromAnsi(ofn->lpstrDefExt);
  std::string screen = "\n== " + (ofn->lpstrTitle ? Utf8FromAnsi(ofn->lpstrTitle) : "Открыть") + " ==\n";
  if (!entries.empty()) screen += "Типы файлов:\n";
  for (const auto& [description, pattern] : entries)
    screen += "  " + Utf8FromAnsi(description.c_str()) + " (" + Utf8FromAnsi(pattern.c_str()) + ")\n";
  screen += "Папка: " + base + "\n";
  tty->Write(screen);

  // The caller's start name is offered: Enter keeps it, and it passes the
  // same checks as a typed name. The end of input always cancels.
  const std::string start = Trimmed(Utf8FromAnsi(StartName(*ofn).c_str()));
  const std::string prompt = start.empty() ? "Имя файла (пустой ввод или конец ввода - Ctrl+D - отмена): "
                                           : "Имя файла [" + start + "] (Enter - оставить, конец ввода - Ctrl+D - отмена): ";
  std::string line;
  for (;;) {
    tty->Write(prompt);
    if (!tty->ReadLine(line)) return false;  // cancelled
    std::string name = Trimmed(line);
    // An empty answer takes the start name; with none it cancels and returns false with code 0.
    if (name.empty()) name = start;
    if (name.empty()) return false;  // cancelled
    // A quick bound on the typed name; the converted absolute path is checked again below.
    if (name.size() >= ofn->nMaxFile) return Fail(FNERR_BUFFERTOOSMALL);
    std::string path = AbsolutePath(name, base, ext);
    // A missing file prompts again instead of failing.
    if ((ofn->Flags & OFN_FILEMUSTEXIST) && !IsExistingFile(path)) {
      tty->Write("Файл не найден: " + path + "\n");
      continue;
    }
    std::string ansi;
    // A path with characters outside 1251 fails and leaves lpstrFile unchanged.
    if (!AnsiFromUtf8(path, ansi)) return Fail(FNERR_INVALIDFILENAME);
    // The copy includes the NUL, so the path must be shorter than nMaxFile: with nMaxFile 260 a
    // 260-byte path fails.
    if (ansi.size() >= ofn->nMaxFile) return Fail(FNERR_BUFFERTOOSMALL);
    std::copy(ansi.c_str(), ansi.c_str() + ansi.size() + 1, ofn->lpstrFile);
    return true;
  }
}

std::uint32_t CommDlgExtendedError() { return g_dialog_error; }

}  // namespace setupaid
