// What turns a path of the status folder into a response body: the content
// type of a file, the error page, and the filling of page templates.
//
// A template is an HTML page whose "keywords" meta tag names the live values
// it wants: "statistics" (the server's counters and times) and/or "version"
// (the program, the machine and the settings). Each value replaces the first
// #KEY# marker of its name. All texts here are narrow (Windows-1251, as the
// pages declare). The text functions compare without regard to case by the
// C library's mapping of single bytes (ASCII letters).
//
// Errors: none of their own; the value sources may throw, and what they
// throw passes to the caller. Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn {

// Pages up to this size are read whole and filled; larger files are sent
// as they are, in pieces.
inline constexpr std::size_t kMaxFilledPage = 1 << 20;

// By the extension (dot included, lower-cased by the caller): ".html" and
// ".htm" "text/html", ".log" and ".txt" "text/plain", ".gif" "image/gif",
// ".jpg" and ".jpeg" "image/jpeg"; anything else an empty text.
std::string ContentTypeOf(const std::wstring& extension);

bool CharEqualNoCase(char a, char b);
// Two texts of equal length, equal but for case; false for unequal lengths.
bool EqualNoCase(std::string_view a, std::string_view b);
bool ContainsNoCase(std::string_view text, std::string_view part);
// Position of the first `part` in `text` at or after `from`, npos if none.
std::size_t FindNoCase(std::string_view text, std::string_view part, std::size_t from = 0);

// The range from "<" + tag to the next ">" (or to the end of `range`);
// empty when the tag is not there.
std::string_view FindTag(std::string_view range, std::string_view tag);
// The text between the first two double quotes; false when there are not two.
bool QuotedValue(std::string_view range, std::string& value, std::size_t* end = nullptr);
// The values of the tag's "name" and, after it, "content" attributes; false
// when either is missing.
bool TagNameContent(std::string_view tag, std::string& name, std::string& content);
// The content value of the first meta tag whose name is `name`.
bool FindMetaContent(std::string_view body, std::string_view name, std::string& content);
// Replaces the first "#" + key + "#" (exact) by `value`; false when absent.
bool ReplaceMarker(const std::string& key, const std::string& value, std::vector<char>& body);

// Marker names and their values, in the order they are filled.
using xTMarkerValues = std::vector<std::pair<std::string, std::string>>;

// Where the values of the two groups come from; each is asked only when a
// page wants its group.
struct sTPageSources {
  std::function<xTMarkerValues()> statistics;
  std::function<xTMarkerValues()> version;
};

// Fills an HTML template in place: nothing unless `content_type` is exactly
// "text/html" and the page has a keywords meta tag.
void FillTemplate(const std::string& content_type, std::vector<char>& body,
                  const sTPageSources& sources);

// The error page around `text` (already narrow, any HTML in it escaped).
std::string ErrorPageText(const std::string& product_name, const std::string& prefix,
                          const std::string& text);

// `text` with &, <, >, " and ' written as HTML character references.
std::wstring EscapeHtml(const std::wstring& text);

}  // namespace tarn
