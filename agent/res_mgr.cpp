/*
 * Gives the agent its language resources. Factory registers the program's own set, then builds a
 * manager that looks up the language file through ReadResourceIni and registers it under ":/lang".
 * InstallResMgr makes that manager global. LoadResString and LoadSystemText read through the
 * global manager and fall back to ":/own" when there is none. xTResourceScope points g_current at
 * the manager's set for its lifetime and then restores the value it found.
 */
#include "agent/res_mgr.h"

#include <unistd.h>

#include <QResource>

#include <climits>
#include <memory>

#include "agent/agent_files.h"
#include "kel/core/text/text.h"

// The program's own resources live in this static library.
static void InitOwnResources() { Q_INIT_RESOURCE(own); }

namespace res {
namespace {

const win::xTResHandle kOwn = QStringLiteral(":/own");
const win::xTResHandle kLang = QStringLiteral(":/lang");

std::unique_ptr<xIResMgr> g_manager;
win::xTResHandle g_current = kOwn;

// readlink does not add a terminating zero, so the length it returns bounds the string; on failure
// it returns -1, which gives an empty string.
std::string RunningProgram() {
  char buf[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A value as the profile functions give it: quotes around it removed, at
// most 259 characters.
std::wstring ProfileString(const kel::xTIniFile& ini, const std::wstring& section,
                           const std::wstring& key) {
  // Quotes are stripped only when both ends carry the same mark: "abc" and 'abc' both give abc,
  // while "abc' stays as it is. The value is then cut to kMaxPath - 1 characters.
  std::wstring value = ini.get_string(section, key, std::wstring());
  if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (value.size() > kel::kMaxPath - 1) value.resize(kel::kMaxPath - 1);
  return value;
}

class xTResMgr : public xIResMgr {
 public:
  // With no library named, or a file that Qt will not register, resource_ stays kOwn and language_
  // stays empty.
  explicit xTResMgr(const std::string& program_path) {
    std::wstring name;
    const std::wstring library = ReadResourceIni(program_path, &name);
    if (library.empty()) return;
    library_ = QString::fromStdString(kel::Utf16ToUtf8(library));
    if (QResource::registerResource(library_, kLang)) {
      resource_ = kLang;
      language_ = name;
    }
  }
  ~xTResMgr() override {
    // Only a file that registerResource accepted is unregistered.
    if (resource_ != kOwn) QResource::unregisterResource(library_, kLang);
  }
  xTResMgr(const xTResMgr&) = delete;
  xTResMgr& operator=(const xTResMgr&) = delete;

  win::xTResHandle ResourceHandle() override { return resource_; }
  win::xTResHandle ModuleHandle() override { return kOwn; }
  std::wstring LanguageName() override { return language_; }

 private:
  win::xTResHandle resource_ = kOwn;
  QString library_;
  std::wstring language_;
};

}  // namespace

// For "/opt/t/tarn2ctl", folder is "/opt/t/" and file_name is "tarn2ctl". With Current=English and
// tarn2ctl=tarn2ctl_en.rcc in section English, the result is "/opt/t/tarn2ctl_en.rcc". A path
// without a slash gives an empty folder, so the ini is looked up relative to the working
// directory.
std::wstring ReadResourceIni(const std::string& program_path, std::wstring* language_name) {
  if (language_name) language_name->clear();
  const std::wstring program = kel::Utf8ToUtf16(program_path);
  const std::size_t slash = program.find_last_of(L'/');
  const std::wstring folder = slash == std::wstring::npos ? L"" : program.substr(0, slash + 1);
  const std::wstring file_name = program.substr(folder.size());
  // "resource.ini" has 12 characters, so the ini's full path must fit in kMaxPath.
  if (folder.size() + 12 > kel::kMaxPath) return std::wstring();
  const kel::xTIniFile ini(folder + L"resource.ini");
  const std::wstring current = ProfileString(ini, L"Init", L"Current");
  if (current.empty()) return std::wstring();
  const std::wstring name = ProfileString(ini, current, L"Name");
  const std::wstring library = ProfileString(ini, current, file_name);
  // A library whose name matches the program's own file name, ignoring case, is refused.
  if (library.empty() || kel::LowerText(library) == kel::LowerText(file_name)) return std::wstring();
  if (folder.size() + library.size() > kel::kMaxPath) return std::wstring();
  // language_name is filled only when a library path is returned; every other return leaves it
  // cleared.
  if (language_name) *language_name = name;
  return folder + library;
}

xIResMgr* xIResMgr::Factory(const std::string& program_path) {
  // Runs on every Factory call, before the manager is built.
  InitOwnResources();
  return new xTResMgr(program_path.empty() ? RunningProgram() : program_path);
}

// The old manager is deleted only after g_manager already holds the new one, so nothing reached
// through ResMgr during that deletion sees a null pointer.
void InstallResMgr(xIResMgr* manager) {
  // The new manager is made before the old one goes.
  std::unique_ptr<xIResMgr> old = std::move(g_manager);
  g_manager.reset(manager);
  old.reset();
}

xIResMgr* ResMgr() { return g_manager.get(); }

win::xTResHandle CurrentResourceHandle() { return g_current; }

std::wstring LoadResString(UINT id) {
  // Without an installed manager, strings come from the program's own set.
  const win::xTResHandle from = g_manager ? g_manager->ResourceHandle() : kOwn;
  return win::LoadStringRes(from, id);
}

std::wstring LoadSystemText(DWORD code) {
  // A text that the language file lacks, or gives as empty, falls back to the program's own set.
  if (g_manager && g_manager->ResourceHandle() != kOwn) {
    std::wstring text = win::LoadSystemTextRes(g_manager->ResourceHandle(), code);
    if (!text.empty()) return text;
  }
  return win::LoadSystemTextRes(kOwn, code);
}

// Scopes nest: each one saves the handle it found and restores it on exit. Without a manager,
// g_current keeps its value.
xTResourceScope::xTResourceScope() : previous_(g_current) {
  if (g_manager) g_current = g_manager->ResourceHandle();
}

xTResourceScope::~xTResourceScope() { g_current = previous_; }

}  // namespace res
