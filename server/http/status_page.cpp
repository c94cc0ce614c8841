// Content types, template filling and the error page of the status server.
#include "server/http/status_page.h"

#include <cctype>

namespace tarn {

// Linear search over the fixed table of seven pairs with exact comparison, so ".HTM", "html"
// without its dot or any other extension falls through to the empty std::string at the end.
std::string ContentTypeOf(const std::wstring& extension) {
  static const std::pair<const wchar_t*, const char*> kTypes[] = {
      {L".html", "text/html"}, {L".htm", "text/html"},   {L".log", "text/plain"},
      {L".txt", "text/plain"}, {L".gif", "image/gif"},   {L".jpg", "image/jpeg"},
      {L".jpeg", "image/jpeg"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return type;
  }
  return {};
}

// Each byte goes through unsigned char before std::toupper, because passing a negative char value
// (bytes above 0x7F where char is signed) to toupper is undefined behaviour.
bool CharEqualNoCase(char a, char b) {
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!CharEqualNoCase(a[i], b[i])) return false;
  }
  return true;
}

// Brute-force scan: every start from `from` while a whole window of part's length still fits is
// compared case-insensitively, e.g. FindNoCase("<META x", "<meta") gives 0; a `from` past the end,
// or a part longer than the text, gives npos.
std::size_t FindNoCase(std::string_view text, std::string_view part, std::size_t from) {
  if (part.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + part.size() <= text.size(); ++i) {
    if (EqualNoCase(text.substr(i, part.size()), part)) return i;
  }
  return std::string_view::npos;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return FindNoCase(text, part) != std::string_view::npos;
}

// The result is a view into `range`, not a copy, which FindMetaContent relies on to turn it back
// into an offset; a tag with no closing '>' still counts and runs to the end of `range`.
std::string_view FindTag(std::string_view range, std::string_view tag) {
  std::string open = "<" + std::string(tag);
  std::size_t start = FindNoCase(range, open);
  if (start == std::string_view::npos) return {};
  std::size_t close = range.find('>', start);
  if (close == std::string_view::npos) return range.substr(start);
  return range.substr(start, close - start + 1);
}

// Only double quotes count, so single-quoted attributes give false; `end` is one past the closing
// quote, relative to `range`, e.g. `name="kw" x` gives value "kw" and end 9.
bool QuotedValue(std::string_view range, std::string& value, std::size_t* end) {
  std::size_t first = range.find('"');
  if (first == std::string_view::npos) return false;
  std::size_t second = range.find('"', first + 1);
  if (second == std::string_view::npos) return false;
  value.assign(range.substr(first + 1, second - first - 1));
  if (end) *end = second + 1;
  return true;
}

// "content" is searched only after the name's closing quote, so a tag that writes content before
// name fails; the first quoted text after the word "name" is taken as its value.
bool TagNameContent(std::string_view tag, std::string& name, std::string& content) {
  std::size_t at = FindNoCase(tag, "name");
  if (at == std::string_view::npos) return false;
  std::size_t end = 0;
  if (!QuotedValue(tag.substr(at), name, &end)) return false;
  std::string_view rest = tag.substr(at + end);
  std::size_t c = FindNoCase(rest, "content");
  if (c == std::string_view::npos) return false;
  return QuotedValue(rest.substr(c), content);
}

// Walks the meta tags in order, moving `from` to just past each one by pointer difference, which
// works only because FindTag returns a view into `body`; the name must match whole, so "keywordsx"
// does not.
bool FindMetaContent(std::string_view body, std::string_view name, std::string& content) {
  std::size_t from = 0;
  while (from < body.size()) {
    std::string_view tag = FindTag(body.substr(from), "meta");
    if (tag.empty()) return false;
    std::string tag_name, tag_content;
    if (TagNameContent(tag, tag_name, tag_content) && EqualNoCase(tag_name, name)) {
      content = tag_content;
      return true;
    }
    from = static_cast<std::size_t>(tag.data() - body.data()) + tag.size();
  }
  return false;
}

// Only the first, case-sensitive occurrence is replaced; erase returns the position where the
// marker began, so the insert lands there and the vector grows or shrinks by the size difference,
// e.g. "a#K#b" with "" becomes "ab".
bool ReplaceMarker(const std::string& key, const std::string& value, std::vector<char>& body) {
  const std::string marker = "#" + key + "#";
  std::string_view text(body.data(), body.size());
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return false;
  auto first = body.begin() + static_cast<std::ptrdiff_t>(at);
  first = body.erase(first, first + static_cast<std::ptrdiff_t>(marker.size()));
  body.insert(first, value.begin(), value.end());
  return true;
}

// Keywords are matched as case-insensitive substrings, so "Statistics, version" asks for both;
// each source is called at most once and statistics are filled before version. Each pair replaces
// a single marker, so later copies of the same marker stay. An exception from a source leaves the
// body partly filled.
void FillTemplate(const std::string& content_type, std::vector<char>& body,
                  const sTPageSources& sources) {
  if (content_type != "text/html") return;
  std::string keywords;
  if (!FindMetaContent(std::string_view(body.data(), body.size()), "keywords", keywords)) return;
  auto fill = [&body](const std::function<xTMarkerValues()>& source) {
    if (!source) return;
    for (const auto& [key, value] : source()) ReplaceMarker(key, value, body);
  };
  if (ContainsNoCase(keywords, "statistics")) fill(sources.statistics);
  if (ContainsNoCase(keywords, "version")) fill(sources.version);
}

// Pure concatenation with no escaping of its own; the declared charset makes the browser read
// every byte of the three arguments as Windows-1251.
std::string ErrorPageText(const std::string& product_name, const std::string& prefix,
                          const std::string& text) {
  return "<html><head>"
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
         "<title>" + product_name + "</title></head><body>" + prefix + "<br>" + text +
         "</body></html>";
}

// The reserve is only a lower bound, since each of the five replaced characters grows; every other
// character, including non-ASCII ones, is copied unchanged.
std::wstring EscapeHtml(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tarn
