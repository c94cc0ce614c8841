// An ini file held in memory, written back when it changed.
//
// The constructor reads and parses the whole file (its byte-order mark
// decides the encoding, a file without one is ANSI); the getters answer from
// memory; set_string changes or adds values; the destructor saves when
// something changed. Saving keeps every line it did not change (comments,
// blank lines, unknown lines, the order of sections and keys) and the file's
// encoding; a new file is UTF-8 with a byte-order mark. Section and key
// names compare case-insensitively; the first occurrence of a key wins, and
// a repeated section continues the first. Keys and sections are never
// removed. A line break inside a value is saved as a blank, so that a value
// never turns into lines of its own; in memory the value stays as it was set.
//
// Saving writes a new file beside the old one and renames it over the old
// one (keeping its mode and, where the rights allow, its owner; a symbolic
// link stays a link to the replaced file), so the file is always either the
// old one or the new one, whole. Where no file can be made beside it (a
// folder the user may not write in) but the file itself may be written, it
// is written in place, its new size reserved first: a full disk or a size
// limit then fails before a byte of it changes.
//
// Errors: nothing throws. save says whether the file now holds the values;
// the destructor saves what is left unsaved and reports nothing. A missing
// file gives an empty ini whose getters return their defaults; a file that
// cannot be written (a full disk, a size limit, no rights to it) is left as
// it was. A file that could not be read completely (it
// exists but cannot be opened, or its text breaks off at a bad byte
// sequence) is never saved over, so its unread lines are not lost. Only a
// regular file is read or written, and no open waits: a FIFO or a device
// at the name counts as a file that cannot be opened.
// Null section and key names are empty names.
//
// Threads: no lock; one thread uses an object at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kel {

// Orders names by their lower-cased copies.
struct xTNoCaseLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

struct sTIniValue {
  std::wstring value;
  int line = -1;  // -1: not yet in the file
  int order = 0;  // 0: read from the file; else when it was added
};

struct sTIniSection {
  std::map<std::wstring, sTIniValue, xTNoCaseLess> keys;
  int line = -1;
  int order = 0;
};

class xTIniFileImpl;

class xTIniFile {
 public:
  explicit xTIniFile(const std::wstring& file_name);
  ~xTIniFile();
  xTIniFile(const xTIniFile&) = delete;
  xTIniFile& operator=(const xTIniFile&) = delete;

  // The stored text, or `def` when the section or key is missing. Narrow
  // names are Windows-1251.
  std::wstring get_string(const char* section, const char* key, const std::wstring& def) const;
  std::wstring get_string(const wchar_t* section, const wchar_t* key, const std::wstring& def) const;
  // A decimal number of the whole text in the 32-bit range, else `def`.
  int get_int(const char* section, const char* key, int def) const;
  // A number (non-zero is true) or Y/YES/TRUE/ON, N/NO/FALSE/OFF in any case,
  // else `def`.
  bool get_bool(const char* section, const char* key, bool def) const;
  // Adds or changes a value; setting the present value changes nothing.
  void set_string(const char* section, const char* key, const std::wstring& value);
  // The section's key names in file order, keys added since loading first.
  void get_keys(const char* section, std::vector<std::wstring>& keys) const;
  // Writes the changes now. True when the file holds every value (also when
  // nothing changed); false when it could not be written or was not read
  // whole, and the changes stay unsaved (the destructor tries once more).
  bool save();

 private:
  xTIniFileImpl* impl_;
};

}  // namespace kel
