// The process-wide catalogue of localised texts and the locator that owns
// it with its lock. The exports of tongora.h forward to the one locator.
//
// The catalogue reads each configuration file once, when a call first needs
// it, and keeps it until it is unloaded. It is not synchronised itself: the
// locator holds its lock around every operation. A locator whose mutex or
// catalogue could not be built answers every call with the fall-back texts
// and takes no lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kel/core/sync/sync.h"
#include "localization/locale_conf.h"

namespace vox {

std::wstring UnknownPackageText(const std::string& package);
std::wstring UnknownLangText(const std::string& id);

class xTCatalogue {
 public:
  // Which configuration files are read.
  enum : int { LANG_CONF = 1, CURRENT_CONF = 2, FILES_CONF = 4, ALL = 7 };

  // The locale folder is "locale" under the application folder, or empty.
  xTCatalogue();
  xTCatalogue(const xTCatalogue&) = delete;
  xTCatalogue& operator=(const xTCatalogue&) = delete;

  void Load(int wanted);
  void Unload(int wanted);

  std::wstring LocalizedText(const std::string& package, const std::string& key);
  std::string CurrentLangID();
  void SetCurrentLangID(const std::string& id);
  void GetAvailableLangID(std::vector<std::string>& out);
  std::wstring GetLangName(const std::string& id);
  void ReloadAll();
  std::wstring GetLocalePath() const { return locale_folder_; }
  void SetLocalePath(const std::wstring& path);

  int Flags() const { return flags_; }

 private:
  std::wstring locale_folder_;
  int flags_ = 0;
  std::string current_id_;
  std::string default_id_;
  std::vector<sTLanguage> languages_;
  xTPackageMap packages_;
};

class xTLocator {
 public:
  using CatalogueFactory = std::function<xTCatalogue*()>;

  // Builds the mutex, then the catalogue; when either fails, neither is kept.
  explicit xTLocator(const CatalogueFactory& make_catalogue = [] { return new xTCatalogue(); });
  ~xTLocator();
  xTLocator(const xTLocator&) = delete;
  xTLocator& operator=(const xTLocator&) = delete;

  bool IsReady() const { return mutex_ && catalogue_; }

  std::wstring LocalizedText(const char* package, const char* key);
  std::string CurrentLangID();
  void SetCurrentLangID(const char* id);
  void GetAvailableLangID(std::vector<std::string>& out);
  std::wstring GetLangName(const char* id);
  void ReloadAll();
  std::wstring GetLocalePath();
  void SetLocalePath(const std::wstring& path);

 private:
  kel::xIMutex* mutex_ = nullptr;
  xTCatalogue* catalogue_ = nullptr;
};

}  // namespace vox
