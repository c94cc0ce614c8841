// The catalogue, its locator and the exported functions of the library.
#include "localization/catalogue.h"

#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/text/text.h"
#include "localization/text_package.h"
#include "localization/tongora.h"

namespace vox {
namespace {

std::wstring Widen(const std::string& text) {
  std::wstring wide;
  kel::NarrowToWide(text, wide, kel::xTTextFormat(0));
  return wide;
}

std::string Copy(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

std::wstring UnknownPackageText(const std::string& package) {
  return L"***** Unknown text part: " + Widen(package) + L" *****";
}

std::wstring UnknownLangText(const std::string& id) { return L"Lang ID: " + Widen(id); }

// ---------------------------------------------------------------------------
// Catalogue

xTCatalogue::xTCatalogue() {
  if (!kel::PathCombine(kel::GetDirApp(), L"locale", locale_folder_)) locale_folder_.clear();
}

void xTCatalogue::Load(int wanted) {
  // current.conf before files.conf: the package file lists follow its ids.
  if ((wanted & CURRENT_CONF) && !(flags_ & CURRENT_CONF)) {
    load_current_conf(locale_folder_, current_id_, default_id_);
    flags_ |= CURRENT_CONF;
  }
  if ((wanted & LANG_CONF) && !(flags_ & LANG_CONF)) {
    load_lang_conf(locale_folder_, languages_);
    flags_ |= LANG_CONF;
  }
  if ((wanted & FILES_CONF) && !(flags_ & FILES_CONF)) {
    load_files_conf(locale_folder_, current_id_, default_id_, packages_);
    flags_ |= FILES_CONF;
  }
}

void xTCatalogue::Unload(int wanted) {
  if ((wanted & FILES_CONF) && (flags_ & FILES_CONF)) {
    packages_.clear();
    flags_ &= ~FILES_CONF;
  }
  if ((wanted & LANG_CONF) && (flags_ & LANG_CONF)) {
    languages_.clear();
    flags_ &= ~LANG_CONF;
  }
  if ((wanted & CURRENT_CONF) && (flags_ & CURRENT_CONF)) {
    current_id_.clear();
    default_id_.clear();
    flags_ &= ~CURRENT_CONF;
  }
}

std::wstring xTCatalogue::LocalizedText(const std::string& package, const std::string& key) {
  Load(CURRENT_CONF | FILES_CONF);
  auto it = packages_.find(package);
  if (it == packages_.end()) return UnknownPackageText(package);
  return it->second->Text(key);
}

std::string xTCatalogue::CurrentLangID() {
  Load(CURRENT_CONF | LANG_CONF);
  return current_id_;
}

void xTCatalogue::SetCurrentLangID(const std::string& id) {
  if (id == current_id_) return;
  // Read current.conf now, so that a later first read cannot undo the change.
  Load(CURRENT_CONF);
  current_id_ = id;
  Unload(FILES_CONF);
}

void xTCatalogue::GetAvailableLangID(std::vector<std::string>& out) {
  Load(LANG_CONF);
  out.clear();
  for (const sTLanguage& language : languages_) out.push_back(language.id);
}

std::wstring xTCatalogue::GetLangName(const std::string& id) {
  Load(CURRENT_CONF | LANG_CONF);
  for (const sTLanguage& language : languages_) {
    if (language.id != id) continue;
    auto name = language.names.find(current_id_);
    if (name != language.names.end()) return name->second;
    name = language.names.find(default_id_);
    if (name != language.names.end()) return name->second;
    break;
  }
  return UnknownLangText(id);
}

void xTCatalogue::ReloadAll() {
  Unload(ALL);
  Load(ALL);
}

void xTCatalogue::SetLocalePath(const std::wstring& path) {
  locale_folder_ = path;
  Unload(ALL);
}

// ---------------------------------------------------------------------------
// Locator

xTLocator::xTLocator(const CatalogueFactory& make_catalogue) {
  try {
    mutex_ = kel::xIMutex::Factory(false);
    catalogue_ = make_catalogue();
  } catch (...) {
    catalogue_ = nullptr;
  }
  if (!catalogue_) {
    delete mutex_;
    mutex_ = nullptr;
  }
}

xTLocator::~xTLocator() {
  delete catalogue_;
  catalogue_ = nullptr;
  delete mutex_;
  mutex_ = nullptr;
}

std::wstring xTLocator::LocalizedText(const char* package, const char* key) {
  std::string p = Copy(package), k = Copy(key);
  if (!IsReady()) return UnknownPackageText(p);
  kel::xTLockGuard guard(mutex_);
  return catalogue_->LocalizedText(p, k);
}

std::string xTLocator::CurrentLangID() {
  if (!IsReady()) return std::string();
  kel::xTLockGuard guard(mutex_);
  return catalogue_->CurrentLangID();
}

void xTLocator::SetCurrentLangID(const char* id) {
  std::string i = Copy(id);
  if (!IsReady()) return;
  kel::xTLockGuard guard(mutex_);
  catalogue_->SetCurrentLangID(i);
}

void xTLocator::GetAvailableLangID(std::vector<std::string>& out) {
  if (!IsReady()) {
    out.clear();
    return;
  }
  kel::xTLockGuard guard(mutex_);
  catalogue_->GetAvailableLangID(out);
}

std::wstring xTLocator::GetLangName(const char* id) {
  std::string i = Copy(id);
  if (!IsReady()) return UnknownLangText(i);
  kel::xTLockGuard guard(mutex_);
  return catalogue_->GetLangName(i);
}

void xTLocator::ReloadAll() {
  if (!IsReady()) return;
  kel::xTLockGuard guard(mutex_);
  catalogue_->ReloadAll();
}

std::wstring xTLocator::GetLocalePath() {
  if (!IsReady()) return std::wstring();
  kel::xTLockGuard guard(mutex_);
  return catalogue_->GetLocalePath();
}

void xTLocator::SetLocalePath(const std::wstring& path) {
  if (!IsReady()) return;
  kel::xTLockGuard guard(mutex_);
  catalogue_->SetLocalePath(path);
}

// ---------------------------------------------------------------------------
// Exports

namespace {

// Built when the library is loaded; destroyed once when it is unloaded.
xTLocator g_locator;

}  // namespace

std::wstring LocalizedText(const char* package, const char* key) { return g_locator.LocalizedText(package, key); }
std::string CurrentLangID() { return g_locator.CurrentLangID(); }
void SetCurrentLangID(const char* id) { g_locator.SetCurrentLangID(id); }
void GetAvailableLangID(std::vector<std::string>& out) { g_locator.GetAvailableLangID(out); }
std::wstring GetLangName(const char* id) { return g_locator.GetLangName(id); }
void ReloadAll() { g_locator.ReloadAll(); }
std::wstring GetLocalePath() { return g_locator.GetLocalePath(); }
void SetLocalePath(const std::wstring& path) { g_locator.SetLocalePath(path); }

}  // namespace vox
