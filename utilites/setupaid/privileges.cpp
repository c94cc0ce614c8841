// CheckCurUserPriv and CheckUnicode: the two checks that only ask the system
// and the user.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "utilites/setupaid/host.h"
#include "utilites/setupaid/setupaid.h"
#include "utilites/setupaid/terminal.h"
#include "utilites/setupaid/win_text.h"
#include "kel/core/text/text.h"

namespace {

using NetUserGetInfoFn = std::uint32_t (*)(const wchar_t*, const wchar_t*, std::uint32_t, std::uint8_t**);
using NetApiBufferFreeFn = std::uint32_t (*)(void*);

// The start of the user record that the check reads.
struct sTUserInfo1 {
  wchar_t* name;
  wchar_t* password;
  std::uint32_t password_age;
  std::uint32_t priv;
};
constexpr std::uint32_t kUserPrivAdmin = 2;

std::string BesideThisLibrary(const char* name) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&CheckCurUserPriv), &info) || !info.dli_fname) return name;
  std::string self = info.dli_fname;
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

// The network user library, bound for one check and released with it.
struct sTNetApi {
  void* module = nullptr;
  NetUserGetInfoFn get_info = nullptr;
  NetApiBufferFreeFn buffer_free = nullptr;

  // Found beside this library. The folder is named outright rather than
  // left to the run path: a dlopen interposed by a sanitizer runtime is
  // resolved with the run path of the runtime, not ours.
  bool Bind() {
    module = dlopen(BesideThisLibrary("libnetapi32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    get_info = reinterpret_cast<NetUserGetInfoFn>(dlsym(module, "NetUserGetInfo"));
    buffer_free = reinterpret_cast<NetApiBufferFreeFn>(dlsym(module, "NetApiBufferFree"));
    if (get_info && buffer_free) return true;
    Release();  // half bound: nothing stays loaded
    return false;
  }
  void Release() {
    if (module) dlclose(module);
    module = nullptr;
    get_info = nullptr;
    buffer_free = nullptr;
  }
};

// Administrator, or 1 with `unknown` when the library cannot be bound.
bool IsAdministrator(const char* user, bool& unknown) {
  wchar_t wide[1024] = {};
  std::wstring name = kel::ToWide(user);
  kel::CopyToBuffer(name, wide, 1023);
  sTNetApi api;
  if (!api.Bind()) {
    unknown = true;
    return false;
  }
  std::uint8_t* buffer = nullptr;
  bool admin = api.get_info(nullptr, wide, 1, &buffer) == 0 && buffer &&
               reinterpret_cast<sTUserInfo1*>(buffer)->priv == kUserPrivAdmin;
  api.buffer_free(buffer);
  api.Release();
  return admin;
}

const char* const kUserWarning =
    "Внимание! У текущего пользователя нет привилегий администратора.\n"
    "Прав для установки системных компонентов может оказаться недостаточно.\n"
    "Рекомендуется нажать \"Отмена\", войти в систему под именем пользователя\n"
    "с привилегиями администратора и повторно запустить программу установки.\n"
    "В случае нажатия \"Повторить\" Вы можете продолжить установку на свой страх и риск.";

// The "y" of "поддержкy" is a Latin letter, as the product has always shown it.
const char* const kNoUnicode =
    "Обнаруженная операционная система не обеспечивает поддержкy Unicode.\n"
    "Устанавливаемый вариант программного продукта требует Windows NT, 2000, XP.\n"
    "Программа установки будет завершена.";

}  // namespace

extern "C" int CheckCurUserPriv(HWND owner) {
  char user[1024] = {};
  std::uint32_t size = sizeof user;
  if (setupaid::GetUserNameA(user, &size)) {
    bool unknown = false;
    if (IsAdministrator(user, unknown) || unknown) return 1;
  }
  int answer = setupaid::MessageBoxA(owner, setupaid::Ansi(kUserWarning).c_str(),
                                     setupaid::Ansi("Проверка пользователя").c_str(), 0x135);
  return answer == setupaid::IDRETRY ? 1 : 0;
}

extern "C" int CheckUnicode(HWND owner) {
  if (!setupaid::IsWin9x()) return 1;
  setupaid::MessageBoxA(owner, setupaid::Ansi(kNoUnicode).c_str(),
                        setupaid::Ansi("Проверка поддержки Unicode").c_str(), 0x10);
  return 0;
}
