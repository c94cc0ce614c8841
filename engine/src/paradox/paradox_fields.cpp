// Field lists: the check and layout of a new table's fields, and the
// nearest valid Paradox fields for a field list of any format. Apart because
// they depend on no open table.
#include <algorithm>
#include <set>

#include "engine/src/paradox/paradox_internal.h"

namespace engine {
namespace paradox {

namespace {

// The limit is counted in encoded bytes by NameProblem and passed to Utf8Prefix when names are
// made.
constexpr int kMaxNameChars = 25;
// pxlib writes blocks of at most 16 KiB.
constexpr int kMaxRecord = 16 * 1024 - px::kBlockHeaderSize;

// Default record width of a native letter, 0 when the letter has none.
int DefaultWidth(uint8_t code) {
  switch (code) {
    case px::kDate: case px::kLong: case px::kTime: case px::kAutoInc: return 4;
    case px::kShort: return 2;
    case px::kCurrency: case px::kNumber: case px::kTimestamp: return 8;
    case px::kLogical: return 1;
    case px::kBcd: return px::kBcdSize;
    default: return 0;
  }
}

// Float and Number both become the number code; the return after the switch answers any value
// outside the listed ones.
uint8_t CodeForType(FieldType t) {
  switch (t) {
    case FieldType::String: return px::kAlpha;
    case FieldType::Memo: return px::kMemo;
    case FieldType::Blob: return px::kBlob;
    case FieldType::Int16: return px::kShort;
    case FieldType::Int32: return px::kLong;
    case FieldType::AutoInc: return px::kAutoInc;
    case FieldType::Float: return px::kNumber;
    case FieldType::Money: return px::kCurrency;
    case FieldType::Bcd: return px::kBcd;
    case FieldType::Number: return px::kNumber;
    case FieldType::Date: return px::kDate;
    case FieldType::Time: return px::kTime;
    case FieldType::Timestamp: return px::kTimestamp;
    case FieldType::Logical: return px::kLogical;
  }
  return px::kAlpha;
}

// Why a field name is not valid, or empty.
std::string NameProblem(const std::string& name, const engine::CodePage& page, std::string* raw) {
  if (name.empty()) return "empty name";
  std::string why;
  if (!page.Encode(name, raw, &why)) return why;
  if (raw->size() > static_cast<size_t>(kMaxNameChars)) return "name longer than 25 characters";
  if (name[0] == ' ') return "name starts with a blank";
  if (name.find_first_of("[]{}()") != std::string::npos || name.find("->") != std::string::npos ||
      name == "#") {
    return "name holds a character that Paradox does not allow";
  }
  if (raw->find('\0') != std::string::npos) return "name holds a NUL character";
  return {};
}

}  // namespace

// Checks a field list for a new table and lays it out.
std::vector<Spec> SpecsForNewTable(const std::vector<Field>& fields, const engine::CodePage& page,
                                   const std::string& what) {
  // A table holds 1 to 255 fields; an empty list or a 256th field is refused before any field is
  // checked.
  if (fields.empty() || fields.size() > 255) {
    throw TableError(kErrBadFieldDef, what + ": a table has 1 to 255 fields");
  }
  std::vector<Spec> specs;
  std::set<std::string> seen;
  int offset = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    auto bad = [&](const std::string& why) {
      return TableError(kErrBadFieldDef, what + ": field " + f.name + ": " + why);
    };
    Spec s;
    s.field = f;
    std::string problem = NameProblem(f.name, page, &s.raw_name);
    if (!problem.empty()) throw bad(problem);
    // Names are compared folded to lower case, so "Name" and "NAME" clash.
    if (!seen.insert(FoldLower(f.name)).second) throw bad("duplicate field name");
    // An explicit native letter wins over the engine type; an unknown letter gives code 0 and is
    // refused.
    s.code = f.native ? px::TypeCodeOf(f.native) : CodeForType(f.type);
    if (s.code == 0) throw bad(std::string("unknown Paradox type '") + f.native + "'");
    // These three codes can be read by Decode but have no writer, so a new table may not declare
    // them.
    if (s.code == px::kFmtMemo || s.code == px::kOle || s.code == px::kGraphic) {
      throw bad(std::string("type ") + px::TypeLetter(s.code) + " cannot be written");
    }
    int fixed = DefaultWidth(s.code);
    // Fixed-width types accept length 0 or exactly their width; a long field given length 8 is
    // refused.
    if (fixed) {
      if (f.length != 0 && f.length != fixed) throw bad("width must be " + std::to_string(fixed));
      s.width = fixed;
    } else if (s.code == px::kAlpha || s.code == px::kBytes) {
      if (f.length < 1 || f.length > 255) throw bad("width must be 1 to 255");
      s.width = f.length;
    } else {  // memo and blob: leader + reference
      // Memo widths run 11 to 250 and blob widths 10 to 250; length 0 picks 20 for a memo and 10
      // for a blob.
      int min = s.code == px::kMemo ? 11 : 10;
      s.width = f.length == 0 ? (s.code == px::kMemo ? 20 : 10) : f.length;
      if (s.width < min || s.width > 250) {
        throw bad("width must be " + std::to_string(min) + " to 250 (leader + 10)");
      }
    }
    if (s.code == px::kBcd && f.decimals > px::kBcdDigits) throw bad("at most 32 decimals");
    // The stored field is rewritten from the code, so a field given only by engine type reports
    // its letter, real width, and decimals only when it is BCD.
    s.field.native = px::TypeLetter(s.code);
    s.field.type = px::EngineTypeOf(s.code);
    s.field.length = static_cast<uint16_t>(s.width);
    s.field.decimals = s.code == px::kBcd ? f.decimals : 0;
    // Fields are packed in order with no gaps: widths 4, 20 and 8 give offsets 0, 4 and 24 and a
    // 32-byte record.
    s.offset = offset;
    offset += s.width;
    specs.push_back(std::move(s));
  }
  if (offset > kMaxRecord) {
    throw TableError(kErrBadFieldDef, what + ": record of " + std::to_string(offset) + " bytes is longer than " +
                                          std::to_string(kMaxRecord));
  }
  return specs;
}

// --- the nearest fields -----------------------------------------------------

namespace {

// The nearest Paradox type, width and scale for a field.
Field ParadoxTypeFor(const Field& w) {
  // Only type, width and decimals are set; the caller supplies the name.
  Field f;
  uint8_t code = CodeForType(w.type);
  int width = DefaultWidth(code);
  switch (w.type) {
    case FieldType::String:
      // Text wider than 255 becomes a memo of width 20; otherwise its width is at least 1, so
      // length 0 gives 1.
      if (w.length > 255) {
        code = px::kMemo;
        width = 20;
      } else {
        width = std::max<int>(1, w.length);
      }
      break;
    case FieldType::Memo:
      // A memo or blob keeps its width only when it already has the Paradox letter and a width
      // Paradox allows; otherwise the default is used.
      width = w.native == 'M' && w.length >= 11 && w.length <= 250 ? w.length : 20;
      break;
    case FieldType::Blob:
      width = w.native == 'B' && w.length >= 10 && w.length <= 250 ? w.length : 10;
      break;
    case FieldType::Number:
      // A whole number of up to 4 digits becomes a short and up to 9 digits a long, so length 5
      // gives a long and length 10 a number; the width then follows the new code.
      if (w.decimals == 0 && w.length > 0 && w.length <= 4) {
        code = px::kShort;
      } else if (w.decimals == 0 && w.length > 0 && w.length <= 9) {
        code = px::kLong;
      } else {
        code = px::kNumber;
      }
      width = DefaultWidth(code);
      break;
    case FieldType::Bcd:
      // BCD decimals are capped at 32, and the width stays the BCD default.
      f.decimals = std::min<uint16_t>(w.decimals, 32);
      break;
    default:
      break;
  }
  f.native = px::TypeLetter(code);
  f.type = px::EngineTypeOf(code);
  f.length = static_cast<uint16_t>(width);
  return f;
}

// A valid name of at most 25 characters: characters that 1251 lacks or
// Paradox forbids become '_'; the field's number stands in for no name.
std::string ValidParadoxName(const std::string& wanted, size_t number, const engine::CodePage& page) {
  // Each code point is encoded alone; one the page cannot encode, one that encodes to NUL or one
  // that is a bracket becomes '_', so "(x)" gives "_x_".
  std::string name, one, raw, why;
  for (size_t pos = 0; pos < wanted.size();) {
    const size_t start = pos;
    NextCodePoint(wanted, pos);
    one = wanted.substr(start, pos - start);
    if (!page.Encode(one, &raw, &why) || raw.empty() || raw[0] == '\0' ||
        std::string("[]{}()").find(raw[0]) != std::string::npos) {
      one.assign(1, '_');
    }
    name.append(one);
  }
  while (!name.empty() && name[0] == ' ') name.erase(0, 1);
  size_t arrow;
  while ((arrow = name.find("->")) != std::string::npos) name[arrow] = '_';
  // number is the field's 1-based position, so a nameless third field becomes "Field3".
  if (name.empty() || name == "#") name = "Field" + std::to_string(number);
  return Utf8Prefix(name, kMaxNameChars);
}

// `name`, or `name` cut to make room for "_2", "_3", ... until it is not in
// `used` (folded); the result is added to `used`.
std::string UniqueName(const std::string& name, std::set<std::string>* used) {
  // Each try cuts the name to leave room for its suffix: a 25-character name taken already becomes
  // its first 23 characters plus "_2", then "_3", and so on.
  std::string candidate = name;
  for (int k = 2; used->count(FoldLower(candidate)); ++k) {
    std::string suffix = std::to_string(k);
    suffix.insert(suffix.begin(), '_');
    candidate = Utf8Prefix(name, kMaxNameChars - suffix.size());
    candidate.append(suffix);
  }
  used->insert(FoldLower(candidate));
  return candidate;
}

// Keeps the record within a block: the widest text fields become memos.
void FitRecordInBlock(std::vector<Field>* fields) {
  // Each turn changes the widest text field, when it is wider than 20, into a memo of width 20, so
  // every turn shrinks the record and the loop ends. It can stop with the record still too long
  // when no text field is wider than 20.
  auto record = [&]() {
    int n = 0;
    for (const Field& f : *fields) n += f.length;
    return n;
  };
  while (record() > kMaxRecord) {
    auto widest = std::max_element(fields->begin(), fields->end(), [](const Field& a, const Field& b) {
      return (a.native == 'A' ? a.length : 0) < (b.native == 'A' ? b.length : 0);
    });
    if (widest == fields->end() || widest->native != 'A' || widest->length <= 20) break;
    widest->native = 'M';
    widest->type = FieldType::Memo;
    widest->length = 20;
  }
}

}  // namespace
}  // namespace paradox

using paradox::FitRecordInBlock;
using paradox::kDefaultCodePage;
using paradox::ParadoxTypeFor;
using paradox::UniqueName;
using paradox::ValidParadoxName;

// Fields past the 255th are dropped; names are made valid in the default code page and unique
// without regard to case, in input order, before wide text fields are turned into memos.
std::vector<Field> ParadoxFieldsFor(const std::vector<Field>& wanted) {
  auto page = engine::CodePage::Get(kDefaultCodePage);
  std::vector<Field> out;
  std::set<std::string> used;
  for (size_t i = 0; i < wanted.size() && i < 255; ++i) {
    Field f = ParadoxTypeFor(wanted[i]);
    f.name = UniqueName(ValidParadoxName(wanted[i].name, i + 1, *page), &used);
    out.push_back(f);
  }
  FitRecordInBlock(&out);
  return out;
}

}  // namespace engine
