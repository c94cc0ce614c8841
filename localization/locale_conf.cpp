// Line syntax of the configuration files and the three readers.
#include "localization/locale_conf.h"

#include <ios>

#include "kel/core/path/path.h"
#include "kel/core/stream/file_stream.h"
#include "kel/core/text/text.h"
#include "localization/text_package.h"

namespace vox {
namespace {

const wchar_t kBlanks[] = L" \t";

}  // namespace

void parse_conf_line(const std::wstring& line, xTConfReader& reader) {
  if (line.empty() || line[0] == L';') return;
  std::wstring::size_type pos = line.find_first_not_of(kBlanks);
  if (pos == std::wstring::npos) return;
  if (line[pos] == L'[') {
    std::wstring::size_type close = line.find(L']', pos);
    if (close != std::wstring::npos) {
      reader.on_section(kel::Trimmed(line.substr(pos + 1, close - pos - 1)));
      return;
    }
  }
  std::wstring::size_type eq = line.find(L'=', pos);
  if (eq == std::wstring::npos || eq == pos) {
    reader.on_other_line(line);
    return;
  }
  reader.on_key_value(kel::Trimmed(line.substr(pos, eq - pos)), kel::Trimmed(line.substr(eq + 1)));
}

void parse_conf_file(const std::wstring& file, xTConfReader& reader) {
  read_text_lines(file, [&](const std::wstring& line) { parse_conf_line(line, reader); });
}

void xTCurrentConfReader::on_key_value(const std::wstring& key, const std::wstring& value) {
  if (section_ != L"text") return;
  if (key == L"current")
    current_id_ = kel::ToNarrow(value);
  else if (key == L"default")
    default_id_ = kel::ToNarrow(value);
}

void xTLangConfReader::on_section(const std::wstring& name) {
  current_ = kel::ToNarrow(name);
  for (const sTLanguage& language : languages_)
    if (language.id == current_) return;
  languages_.push_back(sTLanguage{current_, {}});
}

void xTLangConfReader::on_key_value(const std::wstring& key, const std::wstring& value) {
  if (current_.empty()) return;
  for (sTLanguage& language : languages_) {
    if (language.id == current_) {
      language.names[kel::ToNarrow(key)] = value;
      return;
    }
  }
}

void xTFilesConfReader::on_section(const std::wstring& name) {
  std::string package = kel::ToNarrow(name);
  auto it = packages_.find(package);
  if (it == packages_.end())
    it = packages_.emplace(package, kel::xTCountedPtr<xTPackageInfo>(new xTPackageInfo(locale_folder_))).first;
  current_ = it->second.Get();
}

void xTFilesConfReader::on_key_value(const std::wstring& key, const std::wstring& value) {
  if (!current_) return;
  std::string id = kel::ToNarrow(key);
  if (id == current_id_)
    current_->AddCurrentFile(value);
  else if (id == default_id_)
    current_->AddDefaultFile(value);
}

bool locale_file(const std::wstring& locale_folder, const wchar_t* name, std::wstring& path) {
  return kel::PathCombine(locale_folder, name, path);
}

void load_current_conf(const std::wstring& locale_folder, std::string& current_id, std::string& default_id) {
  std::wstring path;
  if (!locale_file(locale_folder, L"current.conf", path)) return;
  xTCurrentConfReader reader(current_id, default_id);
  parse_conf_file(path, reader);
}

void load_lang_conf(const std::wstring& locale_folder, std::vector<sTLanguage>& languages) {
  std::wstring path;
  if (!locale_file(locale_folder, L"lang.conf", path)) return;
  xTLangConfReader reader(languages);
  parse_conf_file(path, reader);
}

void load_files_conf(const std::wstring& locale_folder, const std::string& current_id,
                     const std::string& default_id, xTPackageMap& packages) {
  std::wstring path;
  if (!locale_file(locale_folder, L"files.conf", path)) return;
  xTFilesConfReader reader(locale_folder, current_id, default_id, packages);
  parse_conf_file(path, reader);
}

}  // namespace vox
