// The engine's function table, its loader and the guarded forwarders; see
// bde_binding.h.
#include "server/db/bde_binding.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "platform/registry/registry.h"
#include "server/config/errors.h"
#include "server/config/log.h"

namespace tarn {

namespace {

// Every engine function that the server calls, one entry each.
struct FunctionTable {
#define TARN_BDE_ENTRY(ret, name, params, args) PFN_##name name = nullptr;
  TARN_ENGINE_CALLS(TARN_BDE_ENTRY)
#undef TARN_BDE_ENTRY
};

FunctionTable table;
void* module = nullptr;

// Engine environments now alive; the engine runs while there is one.
kel::xIMutex* StartLock() {
  static kel::xTHolder<kel::xIMutex> lock(kel::xIMutex::Factory(false));
  return lock.Get();
}
int started = 0;

constexpr const wchar_t* kEngineKeyW = L"SOFTWARE\\Borland\\Database Engine";
constexpr const char* kLibraryName = "libidapi32.so";

// The bound entry, or bde_Fault for one that is null.
template <class Entry>
Entry Bound(Entry entry, const char* name) {
  if (entry == nullptr) bde_Fault(name);
  return entry;
}

}  // namespace

bool bde_DllPath(std::wstring& folder) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEngineKeyW, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  bool read = false;
  if (RegQueryValueExW(key, L"DLLPATH", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> data(size + sizeof(wchar_t), 0);
    if (RegQueryValueExW(key, L"DLLPATH", nullptr, nullptr, data.data(), &size) == ERROR_SUCCESS) {
      std::wstring value(size / sizeof(wchar_t), L'\0');
      std::memcpy(value.data(), data.data(), value.size() * sizeof(wchar_t));
      folder = kel::SafeWString(value.c_str());
      read = true;
    }
  }
  RegCloseKey(key);
  return read;
}

DBIResult bde_Load() {
  std::wstring folder;
  if (!bde_DllPath(folder)) return kBdeNoFolder;
  std::string file;
  if (!kel::PathToFileName(folder + L"\\" + kel::ToWide(kLibraryName), file)) return kBdeNotLoadable;
  module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return kBdeNotLoadable;
  bde_Bind();
  // The engine's start and stop are called without a guard: a library
  // without them is no engine.
  if (table.DbiInitFn == nullptr || table.DbiExit == nullptr) {
    bde_Unload();
    return kBdeNotLoadable;
  }
  return 0;
}

void bde_Bind() {
#define TARN_BDE_BIND(ret, name, params, args) table.name = reinterpret_cast<PFN_##name>(dlsym(module, #name));
  TARN_ENGINE_CALLS(TARN_BDE_BIND)
#undef TARN_BDE_BIND
}

void bde_Clear() { table = FunctionTable(); }

void bde_Unload() {
  bde_Clear();
  if (module != nullptr) dlclose(module);
  module = nullptr;
}

namespace {

// The engine's text of the calling thread's last failure of `code`.
std::string EngineErrorText(DBIResult code) {
  DBIErrInfo info;
  std::memset(&info, 0, sizeof info);
  bde::DbiGetErrorInfo(1, &info);
  char error_string[129] = {};
  if (info.iError != code) bde::DbiGetErrorString(code, error_string);
  return bde_ErrorText(code, info, error_string);
}

}  // namespace

DBIResult bde_Init(std::uint16_t version, void* env, std::string* start_error) {
  kel::xTLockGuard guard(StartLock());
  if (started > 0) {
    ++started;
    return 0;
  }
  if (DBIResult code = bde_Load()) return code;
  const DBIResult code = table.DbiInitFn(version, env);
  if (code != 0) {
    if (start_error != nullptr) {
      try {
        *start_error = EngineErrorText(code);
      } catch (const std::exception&) {
        // A library without the error calls: the code's own text is all there is.
      }
    }
    bde_Unload();
    return code;
  }
  started = 1;
  return 0;
}

DBIResult bde_Exit() {
  kel::xTLockGuard guard(StartLock());
  if (started == 0) return 0;
  if (--started > 0) return 0;
  const DBIResult code = table.DbiExit != nullptr ? table.DbiExit() : 0;
  bde_Unload();
  return code;
}

void bde_Fault(const char* name) { throw std::runtime_error(name); }

std::string bde_ErrorText(DBIResult code, const DBIErrInfo& info, const char* error_string) {
  // The engine's texts are NUL-terminated within their fields; never read past one.
  auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
  if (info.iError != code) return error_string != nullptr ? field(error_string, 128) : std::string();
  std::string text = field(info.szErrCode, sizeof info.szErrCode);
  for (const auto& context : info.szContext) {
    std::string part = field(context, sizeof context);
    if (!part.empty()) text += ", " + part;
  }
  return text;
}

void bde_Raise(DBIResult code) {
  if (code == kBdeNoFolder) throw db_error(LocalizedTextNarrow("cant_find_idapi"));
  if (code == kBdeNotLoadable) throw db_error(LocalizedTextNarrow("cant_load_idapi"));
  throw db_error(EngineErrorText(code));
}

namespace bde {

#define TARN_BDE_FORWARD(ret, name, params, args) \
  ret name params { return Bound(table.name, #name) args; }
TARN_ENGINE_GUARDED_CALLS(TARN_BDE_FORWARD)
#undef TARN_BDE_FORWARD

}  // namespace bde

}  // namespace tarn
