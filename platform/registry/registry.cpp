// The registry file, the live processor key and the table of open keys.
//
// Keys hold a snapshot of their values taken at open time, so a reader never
// sees a half-written file change under an open key.
#include "platform/registry/registry.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "kel/core/text/text.h"

namespace {

constexpr const char* kDefaultFile = "/etc/tarnval2/registry.ini";
constexpr const char* kCpuKey = "hardware\\description\\system\\centralprocessor\\0";
constexpr std::uintptr_t kRootLocalMachine = 0x80000002u;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 |
                                0x00040000 | 0x00080000;  // DELETE, WRITE_DAC, WRITE_OWNER

struct Value {
  DWORD type = REG_SZ;
  std::string text;  // UTF-8
  DWORD number = 0;
};

// Value names folded to lower case.
using ValueMap = std::map<std::string, Value>;

struct Key {
  std::string path;  // folded, parts joined by '\'
  ValueMap values;
};

struct State {
  std::mutex lock;
  std::map<std::uintptr_t, std::shared_ptr<const Key>> open;
  std::uintptr_t next_handle = 0x1000;
  std::string cpuinfo = "/proc/cpuinfo";
};

State& Global() {
  static State state;
  return state;
}

LONG Fail(LONG code) {
  SetLastError(static_cast<DWORD>(code));
  return code;
}

std::string Fold(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(const std::string& s) {
  std::string::size_type b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  std::string::size_type e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Folded key path with empty parts dropped: "A\\b\\" and "a\b" are one key.
std::string NormalizeKey(const std::string& path) {
  std::string out;
  std::string::size_type start = 0;
  for (std::string::size_type i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      if (i > start) {
        if (!out.empty()) out += '\\';
        out += path.substr(start, i - start);
      }
      start = i + 1;
    }
  }
  return Fold(out);
}

// "dword:" followed by a decimal or 0x-hex number of at most 32 bits. A
// leading 0 is no octal prefix: "dword:010" is ten.
bool ParseDword(const std::string& text, DWORD& out) {
  std::string digits = Trim(text);
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.erase(0, 2);
  }
  if (digits.empty()) return false;
  unsigned long long v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return false;
  }
  out = static_cast<DWORD>(v);
  return true;
}

bool ParseValue(const std::string& raw, Value& value) {
  std::string text = Trim(raw);
  if (Fold(text.substr(0, 6)) == "dword:") {
    value.type = REG_DWORD;
    return ParseDword(text.substr(6), value.number);
  }
  value.type = REG_SZ;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  value.text = text;
  return true;
}

enum class FileRead { kOk, kMissing, kUnreadable };

// Reads the sections of the registry file: key path -> values. The first
// occurrence of a value name in a key wins, as in the other ini files.
FileRead ReadRegistryFile(std::map<std::string, ValueMap>& keys) {
  std::string name = registry::RegistryFile();
  std::ifstream in(name, std::ios::binary);
  if (!in.is_open()) return errno == ENOENT || errno == ENOTDIR ? FileRead::kMissing : FileRead::kUnreadable;
  std::string line;
  std::string section;
  bool in_section = false;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      std::string::size_type close = t.rfind(']');
      if (close == std::string::npos) continue;
      section = NormalizeKey(Trim(t.substr(1, close - 1)));
      in_section = true;
      keys[section];
      continue;
    }
    std::string::size_type eq = t.find('=');
    if (!in_section || eq == std::string::npos) continue;
    std::string value_name = Trim(t.substr(0, eq));
    if (value_name.empty()) continue;
    if (value_name == "@") value_name.clear();
    Value value;
    if (!ParseValue(t.substr(eq + 1), value)) continue;
    keys[section].emplace(Fold(value_name), value);
  }
  return in.bad() ? FileRead::kUnreadable : FileRead::kOk;
}

// The first processor's description from /proc/cpuinfo; false when the file
// cannot be read or describes none of the four values.
bool ReadCpuKey(const std::string& file, ValueMap& values) {
  std::ifstream in(file);
  if (!in.is_open()) return false;
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    if (Trim(line).empty()) {
      if (!fields.empty()) break;  // the first processor only
      continue;
    }
    std::string::size_type colon = line.find(':');
    if (colon == std::string::npos) continue;
    // "name<TAB>: value": the one blank after the colon is layout; a value's own
    // leading blanks (some processors pad their name) stay.
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    value.erase(value.find_last_not_of(" \t\r") + 1);
    fields.emplace(Fold(Trim(line.substr(0, colon))), value);
  }
  auto text = [&](const char* name, const char* field) {
    auto it = fields.find(field);
    if (it == fields.end() || it->second.empty()) return;
    Value v;
    v.text = it->second;
    values.emplace(Fold(name), v);
  };
  text("ProcessorNameString", "model name");
  text("VendorIdentifier", "vendor_id");
  auto mhz = fields.find("cpu mhz");
  if (mhz != fields.end()) {
    char* end = nullptr;
    double v = std::strtod(mhz->second.c_str(), &end);
    if (end != mhz->second.c_str() && v >= 0 && v < 4294967295.0) {
      Value value;
      value.type = REG_DWORD;
      value.number = static_cast<DWORD>(std::lround(v));
      values.emplace(Fold("~MHz"), value);
    }
  }
  auto family = fields.find("cpu family");
  auto model = fields.find("model");
  auto stepping = fields.find("stepping");
  if (family != fields.end() && model != fields.end() && stepping != fields.end()) {
    Value v;
    v.text = "x86 Family " + Trim(family->second) + " Model " + Trim(model->second) + " Stepping " +
             Trim(stepping->second);
    values.emplace(Fold("Identifier"), v);
  }
  return !values.empty();
}

bool IsPrefixKey(const std::string& parent, const std::string& child) {
  return parent.empty() || (child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
                            child[parent.size()] == '\\');
}

LONG OpenKey(HKEY key, const std::string& sub_key, DWORD options, REGSAM sam, HKEY* result) {
  if (result == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  if (options != 0) return Fail(ERROR_INVALID_PARAMETER);
  if ((sam & kWriteRights) != 0) return Fail(ERROR_ACCESS_DENIED);

  State& state = Global();
  std::string base;
  std::string cpuinfo;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    std::uintptr_t id = reinterpret_cast<std::uintptr_t>(key);
    if (id != kRootLocalMachine) {
      auto it = state.open.find(id);
      if (it == state.open.end()) return Fail(ERROR_INVALID_HANDLE);
      base = it->second->path;
    }
    cpuinfo = state.cpuinfo;
  }
  std::string rel = NormalizeKey(sub_key);
  auto opened = std::make_shared<Key>();
  opened->path = base.empty() ? rel : (rel.empty() ? base : base + "\\" + rel);

  bool found = opened->path.empty();  // the root itself
  if (opened->path == kCpuKey) {
    found = ReadCpuKey(cpuinfo, opened->values);
  } else if (IsPrefixKey(opened->path, kCpuKey)) {
    found = true;
  }
  if (!found || opened->path != kCpuKey) {
    std::map<std::string, ValueMap> keys;
    FileRead read = ReadRegistryFile(keys);
    if (read == FileRead::kUnreadable && !found) return Fail(ERROR_ACCESS_DENIED);
    for (auto& [path, values] : keys) {
      if (path == opened->path) {
        opened->values = values;
        found = true;
      } else if (IsPrefixKey(opened->path, path)) {
        found = true;  // a key that has sub keys exists too
      }
    }
  }
  if (!found) return Fail(ERROR_FILE_NOT_FOUND);

  std::lock_guard<std::mutex> guard(state.lock);
  std::uintptr_t handle = state.next_handle++;
  state.open.emplace(handle, std::move(opened));
  *result = reinterpret_cast<HKEY>(handle);
  return Fail(ERROR_SUCCESS);
}

LONG QueryValue(HKEY key, const std::string& name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size,
                bool wide) {
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<const Key> opened;
  {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.open.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == state.open.end()) {
      return Fail(reinterpret_cast<std::uintptr_t>(key) == kRootLocalMachine ? ERROR_FILE_NOT_FOUND
                                                                             : ERROR_INVALID_HANDLE);
    }
    opened = it->second;
  }
  auto it = opened->values.find(Fold(name));
  if (it == opened->values.end()) return Fail(ERROR_FILE_NOT_FOUND);
  const Value& value = it->second;

  std::vector<BYTE> bytes;
  if (value.type == REG_DWORD) {
    bytes.resize(sizeof(DWORD));
    std::memcpy(bytes.data(), &value.number, sizeof(DWORD));
  } else if (wide) {
    std::wstring text = kel::Utf8ToUtf16(value.text);
    bytes.resize((text.size() + 1) * sizeof(wchar_t));
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
  } else {
    bytes.assign(value.text.begin(), value.text.end());
    bytes.push_back(0);
  }

  if (type != nullptr) *type = value.type;
  if (size == nullptr) return Fail(ERROR_SUCCESS);
  DWORD room = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return Fail(ERROR_SUCCESS);
  if (room < bytes.size()) return Fail(ERROR_MORE_DATA);
  std::memcpy(data, bytes.data(), bytes.size());
  return Fail(ERROR_SUCCESS);
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, const wchar_t* sub_key, DWORD options, REGSAM sam, HKEY* result) {
  return OpenKey(key, kel::Utf16ToUtf8(sub_key ? sub_key : L""), options, sam, result);
}

LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM sam, HKEY* result) {
  return OpenKey(key, sub_key == nullptr ? std::string() : std::string(sub_key), options, sam, result);
}

LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return QueryValue(key, kel::Utf16ToUtf8(name ? name : L""), reserved, type, data, size, true);
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return QueryValue(key, name == nullptr ? std::string() : std::string(name), reserved, type, data, size,
                    false);
}

LONG RegCloseKey(HKEY key) {
  State& state = Global();
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.open.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == state.open.end()) return Fail(ERROR_INVALID_HANDLE);
  state.open.erase(it);
  return Fail(ERROR_SUCCESS);
}

namespace registry {

void SetCpuInfoFile(const std::string& path) {
  State& state = Global();
  std::lock_guard<std::mutex> guard(state.lock);
  state.cpuinfo = path.empty() ? "/proc/cpuinfo" : path;
}

std::string RegistryFile() {
  const char* env = std::getenv("TARN_REGISTRY");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultFile);
}

}  // namespace registry
