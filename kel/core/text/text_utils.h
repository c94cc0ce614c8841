// Message parameters and the number and truth texts.
//
// A message is a template text with "%NAME%" markers, filled in from a list
// of (name, value text) parameters: ReplaceParams applies each parameter in
// list order to the first occurrence of its marker, searching the running
// text from its start each time (so a value may hold a later marker), and
// leaves unknown markers alone. Marker names are case-sensitive; there is no
// escape for a literal percent sign.
//
// Threads: all functions are stateless and safe from any thread. Numbers are
// written and read in the classic ("C") form on their own, so neither the
// process-wide locale nor the C locale is read or changed.
//
// Errors: nothing throws except on memory exhaustion. TextToNum and
// TextToBool report failure by result and then leave the value alone.
#pragma once

#include <locale>
#include <string>
#include <utility>
#include <vector>

#include "kel/core/text/text.h"

namespace kel {

// ---- value to text ---------------------------------------------------------

void ToText(int value, std::wstring& out);
void ToText(unsigned int value, std::wstring& out);
void ToText(unsigned long value, std::wstring& out);
void ToText(long value, std::wstring& out);  // the counts of AtomicIncrement
void ToText(const std::wstring& value, std::wstring& out);
// Narrow text converts with format word 0 (Windows-1251); null is empty.
void ToText(const std::string& value, std::wstring& out);
void ToText(const char* value, std::wstring& out);
void ToText(const wchar_t* value, std::wstring& out);

std::wstring NumText(long value);
std::wstring NumText(unsigned long value);

// ---- text to values --------------------------------------------------------

// A decimal int32: optional leading white space, one optional sign, digits,
// nothing after. Out of range, empty, or trailing characters give false.
bool TextToNum(const std::wstring& text, int& value);
// A number (non-zero is true) or, in any case, Y YES TRUE ON / N NO FALSE OFF.
// Not trimmed.
bool TextToBool(const std::wstring& text, bool& value);

// Installs the classic locale as the process-wide locale while it lives and
// puts the previous one back when it goes, also by exception.
class xTGlobalLocaleScope {
 public:
  xTGlobalLocaleScope() : previous_(std::locale::global(std::locale::classic())) {}
  ~xTGlobalLocaleScope() { std::locale::global(previous_); }
  xTGlobalLocaleScope(const xTGlobalLocaleScope&) = delete;
  xTGlobalLocaleScope& operator=(const xTGlobalLocaleScope&) = delete;

 private:
  std::locale previous_;
};

// ---- parameters ------------------------------------------------------------

// first: the name, without percent signs; second: the value text, made by
// the matching ToText when the parameter is made.
class xTMsgParam : public std::pair<std::wstring, std::wstring> {
 public:
  template <class T>
  xTMsgParam(const std::wstring& name, const T& value) {
    first = name;
    ToText(value, second);
  }
};

using xTMsgParams = std::vector<xTMsgParam>;

template <class T>
xTMsgParam MsgParam(const std::wstring& name, const T& value) {
  return xTMsgParam(name, value);
}

template <class T>
xTMsgParams MsgParams(const std::wstring& name, const T& value) {
  return xTMsgParams{xTMsgParam(name, value)};
}

std::wstring ParamMarker(const std::wstring& name);
std::wstring ReplaceParam(const std::wstring& text, const xTMsgParam& param);
std::wstring ReplaceParams(const std::wstring& text, const xTMsgParams& params);

}  // namespace kel
