// Ini file: loading, parsing line by line, and the rebuild of the lines on
// save that touches only the values that changed.
#include "kel/core/ini/ini_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <ios>
#include <istream>
#include <memory>

#include "kel/core/fd/open_file.h"
#include "kel/core/fd/unique_fd.h"
#include "kel/core/path/path.h"
#include "kel/core/stream/file_stream.h"
#include "kel/core/sync/holders.h"
#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"

namespace kel {

namespace {

constexpr std::uint32_t kLoadFormat = 0x4000000u;  // the mark decides, else ANSI
constexpr std::uint32_t kSaveFormat = 0x5000004u;  // the file's own, else UTF-8

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring Name(const char* text) { return ToWide(text); }

std::wstring Name(const wchar_t* text) { return text == nullptr ? std::wstring() : std::wstring(text); }

// A value goes into the file on one line: a line break inside it would cut
// the value and turn its rest into lines of their own (even a section
// header) when the file is read again.
std::wstring OneLine(const std::wstring& value) {
  std::wstring out = value;
  for (wchar_t& c : out) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  return out;
}

bool ExistsButUnseen(const std::wstring& file_name) {
  std::string name;
  if (!PathToFileName(file_name, name)) return false;
  struct stat info;
  return stat(name.c_str(), &info) == 0 || errno != ENOENT;
}

// The name the save replaces: a symbolic link stays a link, and the file it
// names is replaced. False for a name that cannot be opened or a link that
// leads nowhere.
bool SaveTarget(const std::wstring& file_name, std::string& target) {
  if (!PathToFileName(file_name, target)) return false;
  struct stat info;
  if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
  char* real = realpath(target.c_str(), nullptr);
  if (real == nullptr) return false;
  target = real;
  free(real);
  return true;
}

// The old file's own encoding by its byte-order mark (no mark: ANSI); a new
// file is UTF-8.
xTTextFormat SaveFormat(const std::string& target, bool exists) {
  const xTTextFormat fresh(kSaveFormat & ~TEXT_FORMAT_DETECT);
  if (!exists) return fresh;
  const std::unique_ptr<std::filebuf> probe = OpenFileBuffer(target, std::ios_base::in | std::ios_base::binary);
  if (probe == nullptr) return fresh;
  std::istream bytes(probe.get());
  xTTextFormat detected;
  int mark = 0, got = 0;
  return DetectTextFormat(bytes, detected, mark, got) ? detected : xTTextFormat(0);
}

// A new, empty file in the folder of `target` (a rename never crosses file
// systems), with the old file's owner and mode, or the mode that the umask
// gives a new file. Its descriptor, or -1.
int CreateTempBeside(const std::string& target, const struct stat* old, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target + ".save-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old != nullptr ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (old != nullptr) {
      // The owner where the rights allow it (an ordinary user's save is
      // the user's own file); the mode in any case.
      const bool chown_failed = fchown(fd, old->st_uid, old->st_gid) != 0 && errno != EPERM;
      if (chown_failed || fchmod(fd, old->st_mode & 07777) != 0) {
        close(fd);
        unlink(temp.c_str());
        return -1;
      }
    }
    return fd;
  }
  return -1;
}

// The new contents over the old ones in the same file, for a folder in
// which no file can be made. The new size is reserved before anything is
// written, so that a full disk or a size limit leaves the file as it was.
bool WriteInPlace(const std::string& target, const std::string& bytes) {
  const UniqueFd fd = OpenRegularFile(target, O_WRONLY | O_NOFOLLOW);
  if (!fd) return false;
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return false;
  const off_t size = static_cast<off_t>(bytes.size());
  if (size > info.st_size && fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    if (errno != EOPNOTSUPP) return false;
    // No reservation without growing the file: grow it, and give the old
    // size back when even that fails.
    if (posix_fallocate(fd.get(), 0, size) != 0) {
      if (ftruncate(fd.get(), info.st_size) != 0) {
        // The old bytes are all there; only zeros may trail them.
      }
      return false;
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ftruncate(fd.get(), size) == 0 && fsync(fd.get()) == 0;
}

// The lines through the file stream into the file `name`; false on any
// error of the stream.
bool WriteLines(const std::string& name, const std::vector<std::wstring>& lines, xTTextFormat format) {
  xTHolder<xIFileStream> out(Utf8ToUtf16(name), static_cast<int>(std::ios_base::out), format);
  if (out.Get() == nullptr || !out->good()) return false;
  for (const std::wstring& line : lines) out->write_line(line);
  out->flush();
  out->close();
  return !out->error();
}

// The bytes that `lines` make in `format`, as the file stream writes them:
// written to a file of memory and read back.
bool RenderLines(const std::vector<std::wstring>& lines, xTTextFormat format, std::string& bytes) {
  UniqueFd fd(memfd_create("ini-save", MFD_CLOEXEC));
  if (fd.get() < 0) return false;
  if (!WriteLines("/proc/self/fd/" + std::to_string(fd.get()), lines, format)) return false;
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return false;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void SyncFolderOf(const std::string& target) {
  std::string::size_type slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool xTNoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return LowerCase(a) < LowerCase(b);
}

class xTIniFileImpl {
 public:
  explicit xTIniFileImpl(const std::wstring& file_name) : file_name_(file_name) {
    load();
    std::wstring section;
    for (std::size_t i = 0; i < lines_.size(); ++i) parse_line(static_cast<int>(i), section);
  }
  xTIniFileImpl(const xTIniFileImpl&) = delete;
  xTIniFileImpl& operator=(const xTIniFileImpl&) = delete;

  const sTIniValue* find(const std::wstring& section, const std::wstring& key) const {
    auto s = sections_.find(section);
    if (s == sections_.end()) return nullptr;
    auto k = s->second.keys.find(key);
    return k == s->second.keys.end() ? nullptr : &k->second;
  }

  const sTIniSection* find_section(const std::wstring& section) const {
    auto s = sections_.find(section);
    return s == sections_.end() ? nullptr : &s->second;
  }

  void set(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
    auto s = sections_.find(section);
    if (s == sections_.end()) {
      sTIniSection fresh;
      fresh.order = ++counter_;
      s = sections_.emplace(section, fresh).first;
    }
    auto k = s->second.keys.find(key);
    if (k == s->second.keys.end()) {
      sTIniValue fresh;
      fresh.value = value;
      fresh.order = ++counter_;
      s->second.keys.emplace(key, fresh);
      modified_ = true;
      return;
    }
    if (k->second.value == value) return;
    k->second.value = value;
    modified_ = true;
  }

  // The lines go to a new file beside the old one, which is renamed over it
  // only once it is whole: a save that fails part-way (a full disk, a size
  // limit) leaves the old file as it was.
  bool save() {
    if (!modified_ || !save_on_close_) return true;
    if (incomplete_ || !write()) return false;
    modified_ = false;
    return true;
  }

 private:
  bool write() {
    std::string target;
    if (!SaveTarget(file_name_, target)) return false;
    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return false;
    if (!exists && errno != ENOENT) return false;
    const xTTextFormat format = SaveFormat(target, exists);
    rebuild();
    std::string temp;
    UniqueFd fd(CreateTempBeside(target, exists ? &old : nullptr, temp));
    if (fd.get() < 0) {
      std::string bytes;
      return exists && RenderLines(lines_, format, bytes) && WriteInPlace(target, bytes);
    }
    bool whole = WriteLines(temp, lines_, format);
    // The data reaches the disk before the name does, so that a crash
    // leaves the old file or the new one, never an empty one.
    if (whole) whole = fsync(fd.get()) == 0;
    if (!whole || rename(temp.c_str(), target.c_str()) != 0) {
      unlink(temp.c_str());
      return false;
    }
    SyncFolderOf(target);
    return true;
  }

  void load() {
    xTHolder<xIFileStream> in(file_name_, static_cast<int>(std::ios_base::in), xTTextFormat(kLoadFormat));
    if (in.Get() == nullptr || !in->is_open()) {
      incomplete_ = ExistsButUnseen(file_name_);
      return;
    }
    std::wstring line;
    while (in->good()) {
      in->read_line(line);
      if (in->error()) {
        incomplete_ = true;  // the rest of the file was not read
        return;
      }
      if (in->eof() && line.empty()) break;  // end right after a line end
      lines_.push_back(line);
    }
  }

  void parse_line(int index, std::wstring& section) {
    const std::wstring& line = lines_[index];
    if (line.empty() || line[0] == L';') return;
    std::wstring::size_type first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size()) return;
    if (line[first] == L'[') {
      std::wstring::size_type close = line.find(L']', first + 1);
      if (close != std::wstring::npos) {
        section = Trimmed(line.substr(first + 1, close - first - 1));
        if (sections_.find(section) == sections_.end()) {
          sTIniSection fresh;
          fresh.line = index;
          sections_.emplace(section, fresh);
        }
        return;
      }
    }
    std::wstring::size_type eq = line.find(L'=');
    if (eq == std::wstring::npos) return;
    std::wstring key = Trimmed(line.substr(0, eq));
    if (key.empty()) return;
    auto s = sections_.find(section);
    if (s == sections_.end()) return;  // keys before the first section are kept, not stored
    if (s->second.keys.find(key) != s->second.keys.end()) return;
    sTIniValue value;
    value.value = Trimmed(line.substr(eq + 1));
    value.line = index;
    s->second.keys.emplace(key, value);
  }

  // Every stored line index above `after` moves down by one.
  void shift_lines_after(int after) {
    for (auto& [name, section] : sections_) {
      if (section.line > after) ++section.line;
      for (auto& [key, value] : section.keys) {
        if (value.line > after) ++value.line;
      }
    }
  }

  static void replace_value(std::wstring& line, const std::wstring& value) {
    std::wstring::size_type eq = line.find(L'=');
    std::wstring::size_type start = eq + 1;
    while (start < line.size() && IsBlank(line[start])) ++start;
    if (start >= line.size()) {
      line += value;
    } else {
      line.replace(start, std::wstring::npos, value);
    }
  }

  void rebuild() {
    std::vector<std::pair<std::wstring, sTIniSection*>> order;
    for (auto& [name, section] : sections_) order.emplace_back(name, &section);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return std::make_pair(a.second->order, a.second->line) < std::make_pair(b.second->order, b.second->line);
    });
    bool trimmed_tail = false;
    for (auto& [name, section] : order) {
      std::vector<std::pair<std::wstring, sTIniValue*>> keys;
      for (auto& [key, value] : section->keys) keys.emplace_back(key, &value);
      std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return std::make_pair(a.second->order, a.second->line) < std::make_pair(b.second->order, b.second->line);
      });
      if (section->line != -1) {
        int running = section->line;
        for (auto& [key, value] : keys) {
          if (value->line != -1) {
            replace_value(lines_[value->line], OneLine(value->value));
            running = value->line;
          } else {
            shift_lines_after(running);
            lines_.insert(lines_.begin() + running + 1, key + L" = " + OneLine(value->value));
            value->line = ++running;
          }
        }
        continue;
      }
      if (!trimmed_tail) {
        while (!lines_.empty() && Trimmed(lines_.back()).empty()) lines_.pop_back();
        trimmed_tail = true;
      }
      lines_.push_back(std::wstring());
      lines_.push_back(L"[" + name + L"]");
      for (auto& [key, value] : keys) lines_.push_back(key + L" = " + OneLine(value->value));
    }
  }

  std::wstring file_name_;
  bool modified_ = false;
  bool save_on_close_ = true;
  int counter_ = 0;
  bool incomplete_ = false;
  std::vector<std::wstring> lines_;
  std::map<std::wstring, sTIniSection, xTNoCaseLess> sections_;
};

xTIniFile::xTIniFile(const std::wstring& file_name) : impl_(new xTIniFileImpl(file_name)) {}

xTIniFile::~xTIniFile() {
  save();  // a caller that must know saves first
  delete impl_;
}

bool xTIniFile::save() {
  try {
    return impl_->save();
  } catch (...) {
    return false;  // out of memory, say: the file is as it was
  }
}

std::wstring xTIniFile::get_string(const char* section, const char* key, const std::wstring& def) const {
  const sTIniValue* v = impl_->find(Name(section), Name(key));
  return v == nullptr ? def : v->value;
}

std::wstring xTIniFile::get_string(const wchar_t* section, const wchar_t* key, const std::wstring& def) const {
  const sTIniValue* v = impl_->find(Name(section), Name(key));
  return v == nullptr ? def : v->value;
}

int xTIniFile::get_int(const char* section, const char* key, int def) const {
  const sTIniValue* v = impl_->find(Name(section), Name(key));
  int number = 0;
  return v != nullptr && TextToNum(v->value, number) ? number : def;
}

bool xTIniFile::get_bool(const char* section, const char* key, bool def) const {
  const sTIniValue* v = impl_->find(Name(section), Name(key));
  bool truth = false;
  return v != nullptr && TextToBool(v->value, truth) ? truth : def;
}

void xTIniFile::set_string(const char* section, const char* key, const std::wstring& value) {
  impl_->set(Name(section), Name(key), value);
}

void xTIniFile::get_keys(const char* section, std::vector<std::wstring>& keys) const {
  keys.clear();
  const sTIniSection* s = impl_->find_section(Name(section));
  if (s == nullptr) return;
  std::vector<std::pair<int, std::wstring>> found;
  for (const auto& [key, value] : s->keys) found.emplace_back(value.line, key);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [line, key] : found) keys.push_back(key);
}

}  // namespace kel
