// Text file syntax, escape decoding and the lazily loaded package.
#include "localization/text_package.h"

#include <ios>

#include "kel/core/path/path.h"
#include "kel/core/stream/file_stream.h"
#include "kel/core/sync/holders.h"
#include "kel/core/text/text.h"
#include "localization/tongora.h"

namespace vox {
namespace {

constexpr std::uint32_t kDetectFormat = 0x4000000;
const wchar_t kBlanks[] = L" \t";

}  // namespace

std::wstring replaceSpecialChars(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::wstring::size_type i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c != L'\\') {
      out.push_back(c);
      continue;
    }
    if (++i == text.size()) break;
    switch (text[i]) {
      case L'"': out.push_back(L'"'); break;
      case L'\'': out.push_back(L'\''); break;
      case L'\\': out.push_back(L'\\'); break;
      case L'n': out.push_back(L'\n'); break;
      case L'r': out.push_back(L'\r'); break;
      case L't': out.push_back(L'\t'); break;
      default: break;  // unknown escapes vanish with their character
    }
  }
  return out;
}

std::wstring UnknownStringText(const std::string& key) {
  std::wstring wide;
  kel::NarrowToWide(key, wide, kel::xTTextFormat(0));
  return L"***** Unknown localized string: " + wide + L" *****";
}

void xTTextFileReader::on_key_text(const std::wstring& key, const std::wstring& text) {
  std::string narrow = kel::ToNarrow(key);
  if (!override_ && texts_.count(narrow)) {
    key_.clear();
    return;
  }
  texts_[narrow] = text;
  key_ = narrow;
}

void xTTextFileReader::on_continuation(const std::wstring& text) {
  if (key_.empty()) return;
  texts_[key_] += text;
}

void parse_text_line(const std::wstring& line, xTTextFileReader& reader) {
  std::wstring::size_type pos = line.find_first_not_of(kBlanks);
  if (pos == std::wstring::npos) return;
  std::wstring::size_type last = line.rfind(L'"');
  if (line[pos] == L'"') {
    if (last > pos)
      reader.on_continuation(replaceSpecialChars(line.substr(pos + 1, last - pos - 1)));
    else
      reader.on_other_line(line);
    return;
  }
  if (line[pos] == L'/' && pos + 1 < line.size() && line[pos + 1] == L'/') return;
  std::wstring::size_type quote = line.find(L'"', pos);
  if (quote == std::wstring::npos) {
    reader.on_key_text(kel::Trimmed(line.substr(pos)), std::wstring());
  } else if (last > quote) {
    reader.on_key_text(kel::Trimmed(line.substr(pos, quote - pos)),
                       replaceSpecialChars(line.substr(quote + 1, last - quote - 1)));
  } else {
    reader.on_other_line(line);
  }
}

void read_text_lines(const std::wstring& file, const std::function<void(const std::wstring&)>& on_line) {
  kel::xTHolder<kel::xIFileStream> stream(file, static_cast<int>(std::ios_base::in),
                                          kel::xTTextFormat(kDetectFormat));
  if (!stream.Get() || !stream->good()) return;
  std::wstring line;
  while (!stream->eof()) {
    stream->read_line(line);
    if (stream->error()) break;
    on_line(line);
  }
}

void parse_text_file(const std::wstring& file, xTTextFileReader& reader) {
  read_text_lines(file, [&](const std::wstring& line) { parse_text_line(line, reader); });
}

void xTPackageInfo::Unload() {
  texts_.clear();
  loaded_ = false;
}

void xTPackageInfo::AddCurrentFile(const std::wstring& file) {
  current_files_.push_back(file);
  Unload();
}

void xTPackageInfo::AddDefaultFile(const std::wstring& file) {
  default_files_.push_back(file);
  Unload();
}

std::wstring xTPackageInfo::Text(const std::string& key) {
  if (!loaded_) {
    load_package_texts(*this);
    loaded_ = true;
  }
  auto it = texts_.find(key);
  return it != texts_.end() ? it->second : UnknownStringText(key);
}

void load_package_texts(xTPackageInfo& package) {
  // A load that an exception cut short leaves texts behind; start afresh.
  package.texts_.clear();
  auto read = [&](const std::vector<std::wstring>& files, bool override) {
    xTTextFileReader reader(package.texts_, override);
    for (const std::wstring& file : files) {
      reader.reset();
      std::wstring path;
      if (kel::PathCombine(package.locale_folder_, file, path)) parse_text_file(path, reader);
    }
  };
  read(package.current_files_, true);
  read(package.default_files_, false);
}

}  // namespace vox
