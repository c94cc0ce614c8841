// The localisation library: every text that the server shows, logs or sends,
// looked up by package and key in the current language.
//
// Texts come from the locale folder ("locale" under the application folder
// by default): current.conf names the current and the default language,
// lang.conf the languages and their names, files.conf the text files of each
// package per language. Everything is read on first need and kept until
// ReloadAll, SetLocalePath or SetCurrentLangID drops it. A key missing from
// the current language's files is taken from the default language's.
//
// Errors: missing files, packages, keys and languages are no errors; they
// give the fall-back texts below. A null text argument counts as an empty
// text. Only a failed wait on the library's lock throws (kel::sync_obj_error);
// an exception while a file is read passes to the caller, and the part that
// was being read is read again by the next call that needs it.
//
// Threads: every function may be called from any thread. One lock serialises
// all of them (lazy reading included) except LoadPackage and
// replaceSpecialChars, which touch no shared state. The library calls back
// into nothing while it holds the lock.
#pragma once

#include <string>
#include <vector>

namespace vox {

// The text of `key` in `package`. Fall-backs: "***** Unknown text part: "
// package " *****" for a package that files.conf does not list, and
// "***** Unknown localized string: " key " *****" for a missing key.
std::wstring LocalizedText(const char* package, const char* key);

// The current language identifier; empty when none is configured.
std::string CurrentLangID();

// Makes `id` the current language until current.conf is read again
// (ReloadAll, SetLocalePath); the packages are read again for it.
void SetCurrentLangID(const char* id);

// Clears `out`, then fills it with the identifiers of lang.conf in order.
void GetAvailableLangID(std::vector<std::string>& out);

// The name of language `id` written in the current language, else in the
// default language, else "Lang ID: " id.
std::wstring GetLangName(const char* id);

// Reads the three configuration files again now; package texts are read
// again on their next lookup.
void ReloadAll();

std::wstring GetLocalePath();

// Takes texts from `path` from now on; everything is read again on need.
void SetLocalePath(const std::wstring& path);

// A text package loaded on its own from a description file, for any number
// of languages. It never changes after loading, so several threads may read
// one package at once.
// The members below are defined in the library, so that its virtual table
// lives there too.
class IPackage {
 public:
  IPackage();
  IPackage(const IPackage&);
  IPackage& operator=(const IPackage&);
  virtual ~IPackage();

  virtual unsigned GetLangCount() = 0;
  // Empty for an index out of range.
  virtual std::string GetLangID(unsigned index) = 0;
  // Empty when the language or the key is missing; no fall-back.
  virtual std::wstring GetText(const char* language, const char* key) = 0;
};

// Loads a package from its description file. Never null: a missing file
// gives a package without languages. The caller deletes the package.
IPackage* LoadPackage(const std::wstring& description_file);

// The text with its escapes decoded: \" \' \\ \n \r \t; a backslash before
// any other character is dropped with it, a final backslash is dropped.
std::wstring replaceSpecialChars(const std::wstring& text);

}  // namespace vox
