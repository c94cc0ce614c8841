// The agent's language resources.
//
// The program's own (Russian) resources sit under ":/own". A language
// resource file (a Qt binary resource file holding a dialog template 102,
// the strings and the large icons) is named in "resource.ini" beside the
// program:
//   [Init]
//   Current=English
//   [English]
//   Name=English
//   tarn2ctl=tarn2ctl_en.rcc
// The key is the program's file name, so one ini serves several programs.
// The file is registered under ":/lang" while the manager lives; no code of
// it runs. A missing ini, key or file, or a file that is not a resource file,
// leaves the program's own resources in use, without a message.
//
// res::LoadResString takes every string of the agent through the global
// manager. Threads: the user-interface thread only.
#pragma once

#include <string>

#include "agent/win_layer.h"

namespace res {

class xIResMgr {
 public:
  virtual ~xIResMgr() = default;
  // ":/lang" with a language file, else the program's own ":/own".
  virtual win::xTResHandle ResourceHandle() = 0;
  virtual win::xTResHandle ModuleHandle() = 0;
  // The language's display name; empty without a language file.
  virtual std::wstring LanguageName() = 0;

  // A new manager for the program at `program_path` (UTF-8; empty: the
  // running program, from /proc/self/exe). The caller owns it.
  static xIResMgr* Factory(const std::string& program_path = std::string());
};

// The language file's path for the program at `program_path`, or empty.
std::wstring ReadResourceIni(const std::string& program_path, std::wstring* language_name);

// The program's global manager; Install deletes the one it replaces.
void InstallResMgr(xIResMgr* manager);
xIResMgr* ResMgr();

// The resource set that dialog templates and large icons come from now.
win::xTResHandle CurrentResourceHandle();

// String `id` from the manager's resource set (empty when it has none).
std::wstring LoadResString(UINT id);

// The system's text for error `code` in the agent's language: the language
// file's, else the program's own; empty when neither has one.
std::wstring LoadSystemText(DWORD code);

// Makes the manager's set current for its scope.
class xTResourceScope {
 public:
  xTResourceScope();
  ~xTResourceScope();
  xTResourceScope(const xTResourceScope&) = delete;
  xTResourceScope& operator=(const xTResourceScope&) = delete;

 private:
  win::xTResHandle previous_;
};

}  // namespace res
