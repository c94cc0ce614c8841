// Stand-alone text packages: a description file names the languages, the
// folder of the text files and the files of each language; LoadPackage reads
// them all into a package that answers by language and key.
//
// Description file, in the syntax of the configuration files:
//   [settings]  languages = en, ru   folder = texts
//   [files]     en = app.txt   (a key may repeat; files are read in order)
// The folder is relative to the folder of the description file.
//
// No lock and no shared state. Exceptions from the stream or from allocation
// pass to the caller of LoadPackage.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "localization/locale_conf.h"
#include "localization/text_package.h"
#include "localization/tongora.h"

namespace kel {

// Trailing '\' and '/' removed, except after a drive's ':'; a text of
// separators only gives an empty text.
std::wstring PathStripTrailingSeparators(const std::wstring& path);

// The drive and folder of a path without its trailing separators.
std::wstring PathDirectory(const std::wstring& path);

}  // namespace kel

namespace vox {

struct sTPackageDescription {
  std::vector<std::string> languages;
  std::wstring folder;
  std::map<std::string, std::vector<std::wstring>> files;
};

class xTDescriptionReader : public xTConfReader {
 public:
  explicit xTDescriptionReader(sTPackageDescription& description) : description_(description) {}
  void reset() override { section_.clear(); }
  void on_section(const std::wstring& name) override { section_ = name; }
  void on_key_value(const std::wstring& key, const std::wstring& value) override;
  void on_other_line(const std::wstring&) override { section_.clear(); }

 private:
  sTPackageDescription& description_;
  std::wstring section_;
};

void read_description(const std::wstring& file, sTPackageDescription& description);

class xTPackage : public IPackage {
 public:
  xTPackage() = default;
  xTPackage(const xTPackage&) = delete;
  xTPackage& operator=(const xTPackage&) = delete;

  unsigned GetLangCount() override;
  std::string GetLangID(unsigned index) override;
  std::wstring GetText(const char* language, const char* key) override;

  // The text map of a language, registered on first use.
  xTTextMap& texts_for(const std::string& language);

 private:
  std::vector<std::string> languages_;
  std::map<std::string, xTTextMap> texts_;
};

}  // namespace vox
