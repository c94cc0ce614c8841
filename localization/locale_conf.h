// The line syntax shared by the locale folder's configuration files and the
// description files of stand-alone packages, and the readers of the three
// configuration files (current.conf, lang.conf, files.conf).
//
// A line is a comment (";" in column 1), a section header ("[name]"), a key
// line ("key = value", split at the first "="), or an other line; empty and
// blank lines are ignored and keep the current section. Names are
// case-sensitive. A missing or unreadable file reads as empty.
//
// Not synchronised: the catalogue calls these under its lock. Exceptions from
// the stream or from allocation pass to the caller.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kel/core/sync/holders.h"
#include "localization/text_package.h"

namespace vox {

// One language of lang.conf: its identifier, and its name written in each
// language (by that language's identifier).
struct sTLanguage {
  std::string id;
  std::map<std::string, std::wstring> names;
};

using xTPackageMap = std::map<std::string, kel::xTCountedPtr<xTPackageInfo>>;

// What the parser hands each significant line to.
class xTConfReader {
 public:
  virtual ~xTConfReader() = default;
  virtual void reset() = 0;
  virtual void on_section(const std::wstring& name) = 0;
  virtual void on_key_value(const std::wstring& key, const std::wstring& value) = 0;
  virtual void on_other_line(const std::wstring& line) = 0;
};

// Reads the whole file, calling the reader once per significant line.
void parse_conf_file(const std::wstring& file, xTConfReader& reader);

// Splits one line and calls the reader; ignored lines call nothing.
void parse_conf_line(const std::wstring& line, xTConfReader& reader);

// [text] current = id, default = id.
class xTCurrentConfReader : public xTConfReader {
 public:
  xTCurrentConfReader(std::string& current_id, std::string& default_id)
      : current_id_(current_id), default_id_(default_id) {}
  void reset() override { section_.clear(); }
  void on_section(const std::wstring& name) override { section_ = name; }
  void on_key_value(const std::wstring& key, const std::wstring& value) override;
  void on_other_line(const std::wstring&) override { section_.clear(); }

 private:
  std::string& current_id_;
  std::string& default_id_;
  std::wstring section_;
};

// [id] then lang = name of id written in lang.
class xTLangConfReader : public xTConfReader {
 public:
  explicit xTLangConfReader(std::vector<sTLanguage>& languages) : languages_(languages) {}
  void reset() override { current_.clear(); }
  void on_section(const std::wstring& name) override;
  void on_key_value(const std::wstring& key, const std::wstring& value) override;
  void on_other_line(const std::wstring&) override { current_.clear(); }

 private:
  std::vector<sTLanguage>& languages_;
  std::string current_;
};

// [package] then lang = file; only the current and default languages count.
class xTFilesConfReader : public xTConfReader {
 public:
  xTFilesConfReader(const std::wstring& locale_folder, const std::string& current_id,
                    const std::string& default_id, xTPackageMap& packages)
      : locale_folder_(locale_folder), current_id_(current_id), default_id_(default_id), packages_(packages) {}
  void reset() override { current_ = nullptr; }
  void on_section(const std::wstring& name) override;
  void on_key_value(const std::wstring& key, const std::wstring& value) override;
  void on_other_line(const std::wstring&) override { current_ = nullptr; }

 private:
  std::wstring locale_folder_;
  std::string current_id_;
  std::string default_id_;
  xTPackageMap& packages_;
  xTPackageInfo* current_ = nullptr;
};

// The path of a file of the locale folder; false when it cannot be made.
bool locale_file(const std::wstring& locale_folder, const wchar_t* name, std::wstring& path);

void load_current_conf(const std::wstring& locale_folder, std::string& current_id, std::string& default_id);
void load_lang_conf(const std::wstring& locale_folder, std::vector<sTLanguage>& languages);
// Must run after current.conf was read: the package file lists follow the
// identifiers passed here.
void load_files_conf(const std::wstring& locale_folder, const std::string& current_id,
                     const std::string& default_id, xTPackageMap& packages);

}  // namespace vox
