// Text package files and the package object that loads them.
//
// A text file holds key lines (key "text"), continuation lines ("more
// text", appended to the key above), comments ("//") and blank lines; texts
// go through replaceSpecialChars. A package reads the files of the current
// language first, where the last definition of a key wins, then those of the
// default language, which only add keys still missing.
//
// Not synchronised: packages live inside the catalogue and are used under
// its lock. Exceptions from the stream or from allocation pass to the caller.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vox {

using xTTextMap = std::map<std::string, std::wstring>;

// "***** Unknown localized string: " key " *****".
std::wstring UnknownStringText(const std::string& key);

// Collects the texts of one file into a map. With `override`, a key defined
// again replaces its text; without it, the first definition stays and the
// continuation lines of a later one are skipped.
class xTTextFileReader {
 public:
  xTTextFileReader(xTTextMap& texts, bool override) : texts_(texts), override_(override) {}
  xTTextFileReader(const xTTextFileReader&) = delete;
  xTTextFileReader& operator=(const xTTextFileReader&) = delete;

  void reset() { key_.clear(); }
  void on_key_text(const std::wstring& key, const std::wstring& text);
  void on_continuation(const std::wstring& text);
  void on_other_line(const std::wstring&) { key_.clear(); }

 private:
  xTTextMap& texts_;
  bool override_;
  std::string key_;
};

// Reads one text file; a file that cannot be opened adds nothing.
void parse_text_file(const std::wstring& file, xTTextFileReader& reader);

// Reads `file` line by line in the encoding its byte-order mark names (ANSI
// without one) and hands each line over; stops at a read error, keeping the
// lines before it. A file that cannot be opened gives no lines.
void read_text_lines(const std::wstring& file, const std::function<void(const std::wstring&)>& on_line);

// Splits one line of a text file and calls the reader.
void parse_text_line(const std::wstring& line, xTTextFileReader& reader);

// One package of files.conf: its file lists, and its texts once looked up.
class xTPackageInfo {
 public:
  explicit xTPackageInfo(const std::wstring& locale_folder) : locale_folder_(locale_folder) {}
  xTPackageInfo(const xTPackageInfo&) = delete;
  xTPackageInfo& operator=(const xTPackageInfo&) = delete;

  // Appends a file and drops the loaded texts, so that the next lookup reads
  // every file again.
  void AddCurrentFile(const std::wstring& file);
  void AddDefaultFile(const std::wstring& file);

  // The text of the key, reading the files first when needed.
  std::wstring Text(const std::string& key);

  const std::vector<std::wstring>& CurrentFiles() const { return current_files_; }
  const std::vector<std::wstring>& DefaultFiles() const { return default_files_; }
  bool IsLoaded() const { return loaded_; }

 private:
  void Unload();

  std::wstring locale_folder_;
  bool loaded_ = false;
  xTTextMap texts_;
  std::vector<std::wstring> current_files_;
  std::vector<std::wstring> default_files_;

  friend void load_package_texts(xTPackageInfo& package);
};

// Reads every file of the package into its text map.
void load_package_texts(xTPackageInfo& package);

}  // namespace vox
