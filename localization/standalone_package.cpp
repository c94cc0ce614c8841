// Stand-alone packages: description files and the package they describe.
#include "localization/standalone_package.h"

#include <memory>

#include "kel/core/path/path.h"
#include "kel/core/text/text.h"

namespace kel {

std::wstring PathStripTrailingSeparators(const std::wstring& path) {
  auto is_separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  std::wstring::size_type end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  if (end == 0) return std::wstring();
  if (end == path.size() || path[end - 1] == L':') return path;
  return path.substr(0, end);
}

std::wstring PathDirectory(const std::wstring& path) {
  std::wstring folder, name, extension;
  PathSplit(path, folder, name, extension);
  return PathStripTrailingSeparators(folder);
}

}  // namespace kel

namespace vox {

// Nothing to copy: the interface has no data.
IPackage::IPackage() = default;
IPackage::IPackage(const IPackage&) = default;
IPackage& IPackage::operator=(const IPackage&) = default;
IPackage::~IPackage() = default;

void xTDescriptionReader::on_key_value(const std::wstring& key, const std::wstring& value) {
  if (section_ == L"settings") {
    if (key == L"languages") {
      description_.languages.clear();
      std::wstring::size_type start = 0;
      while (start <= value.size()) {
        std::wstring::size_type comma = value.find(L',', start);
        if (comma == std::wstring::npos) comma = value.size();
        std::wstring piece = value.substr(start, comma - start);
        if (!piece.empty()) description_.languages.push_back(kel::ToNarrow(kel::Trimmed(piece)));
        start = comma + 1;
      }
    } else if (key == L"folder") {
      description_.folder = value;
    }
  } else if (section_ == L"files") {
    description_.files[kel::ToNarrow(key)].push_back(value);
  }
}

void read_description(const std::wstring& file, sTPackageDescription& description) {
  xTDescriptionReader reader(description);
  parse_conf_file(file, reader);
}

unsigned xTPackage::GetLangCount() { return static_cast<unsigned>(languages_.size()); }

std::string xTPackage::GetLangID(unsigned index) {
  return index < languages_.size() ? languages_[index] : std::string();
}

std::wstring xTPackage::GetText(const char* language, const char* key) {
  auto texts = texts_.find(language ? language : "");
  if (texts == texts_.end()) return std::wstring();
  auto text = texts->second.find(key ? key : "");
  return text != texts->second.end() ? text->second : std::wstring();
}

xTTextMap& xTPackage::texts_for(const std::string& language) {
  auto it = texts_.find(language);
  if (it == texts_.end()) {
    languages_.push_back(language);
    it = texts_.emplace(language, xTTextMap()).first;
  }
  return it->second;
}

IPackage* LoadPackage(const std::wstring& description_file) {
  auto package = std::make_unique<xTPackage>();
  sTPackageDescription description;
  read_description(description_file, description);
  std::wstring folder;
  if (!kel::PathCombine(kel::PathDirectory(description_file), description.folder, folder))
    return package.release();
  for (const std::string& language : description.languages) {
    xTTextMap& texts = package->texts_for(language);
    auto files = description.files.find(language);
    if (files == description.files.end()) continue;
    for (const std::wstring& file : files->second) {
      xTTextFileReader reader(texts, true);
      reader.reset();
      std::wstring path;
      if (kel::PathCombine(folder, file, path)) parse_text_file(path, reader);
    }
  }
  return package.release();
}

}  // namespace vox
