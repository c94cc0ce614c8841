// The one UTF-8 coder of the library: the string conversions, the strict
// name conversions and the file stream all decode and encode through it, and
// differ only in what they do with a malformed sequence.
//
// Decoding reads from any byte source with two members: `int peek()` (the
// next byte, or -1 at the end) and `void take()` (moves past it). Encoding
// takes UTF-16 units one at a time, so that a writer that sees a pair in two
// calls (the file stream's write_char) still writes one four-byte form.
// Header only (target kel_core_utf8), so that code outside the library's
// link, such as the engine, can use the same coder.
#pragma once

#include <cstdint>
#include <string>

namespace kel {
namespace utf8 {

enum class eTDecoded {
  kChar,       // `cp` holds the character; its bytes are taken
  kEnd,        // no byte left
  kMalformed,  // a stray continuation byte, or a missing one
  kTooLong,    // a lead byte F0-FF that gives no U+10000-U+10FFFF; the
               // lead and every following byte with the top bit are taken
};

inline bool IsContinuation(int b) { return b >= 0 && (b & 0xC0) == 0x80; }

// One character in its shortest or a longer form (overlong forms decode as
// they stand; the strict callers check). Surrogates decode like any other
// three-byte form, so text written unit by unit reads back unit by unit.
template <class Source>
eTDecoded Decode(Source& in, char32_t& cp) {
  const int b = in.peek();
  if (b < 0) return eTDecoded::kEnd;
  in.take();
  if (b < 0x80) {
    cp = static_cast<char32_t>(b);
    return eTDecoded::kChar;
  }
  if (b < 0xC0) return eTDecoded::kMalformed;
  if (b >= 0xF0) {
    char32_t value = static_cast<char32_t>(b & 0x07);
    int taken = 0;
    for (; b <= 0xF4 && taken < 3 && IsContinuation(in.peek()); ++taken) {
      value = (value << 6) | static_cast<char32_t>(in.peek() & 0x3F);
      in.take();
    }
    if (taken == 3 && value >= 0x10000 && value <= 0x10FFFF) {
      cp = value;
      return eTDecoded::kChar;
    }
    while (in.peek() >= 0x80) in.take();
    return eTDecoded::kTooLong;
  }
  const int more = b < 0xE0 ? 1 : 2;
  char32_t value = static_cast<char32_t>(b & (b < 0xE0 ? 0x1F : 0x0F));
  for (int k = 0; k < more; ++k) {
    const int c = in.peek();
    if (!IsContinuation(c)) return eTDecoded::kMalformed;
    in.take();
    value = (value << 6) | static_cast<char32_t>(c & 0x3F);
  }
  cp = value;
  return eTDecoded::kChar;
}

// Bytes [p, end).
struct sTByteRange {
  const unsigned char* p;
  const unsigned char* end;
  int peek() const { return p < end ? *p : -1; }
  void take() { ++p; }
};

// Bytes up to a NUL.
struct sTCString {
  const unsigned char* p;
  int peek() const { return *p != 0 ? *p : -1; }
  void take() { ++p; }
};

// The one to four bytes of a code point up to U+10FFFF.
inline void Append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// What becomes of a surrogate without its partner: its own three-byte form
// (nothing is lost, and the readers take it back), or U+FFFD where the text
// must be valid UTF-8 (names the system passes on).
enum class eTLoneSurrogate { kKeep, kReplace };

inline void AppendLone(std::uint32_t unit, std::string& out, eTLoneSurrogate lone) {
  Append(lone == eTLoneSurrogate::kKeep ? unit : 0xFFFD, out);
}

// UTF-16 units in, UTF-8 out: a high surrogate waits in `pending` (0: none)
// until the next unit shows whether it completes a pair. A wchar_t above
// U+FFFF (a whole character in one wide literal) is written whole, and one
// that is no character at all as U+FFFD. Finish writes what still waits.
inline void AppendUnit(std::uint32_t& pending, std::uint32_t unit, std::string& out,
                       eTLoneSurrogate lone) {
  if (pending != 0) {
    if (IsLowSurrogate(unit)) {
      Append(0x10000 + ((pending - 0xD800) << 10) + (unit - 0xDC00), out);
      pending = 0;
      return;
    }
    AppendLone(pending, out, lone);
    pending = 0;
  }
  if (IsHighSurrogate(unit)) {
    pending = unit;
  } else if (IsLowSurrogate(unit)) {
    AppendLone(unit, out, lone);
  } else {
    Append(unit <= 0x10FFFF ? unit : 0xFFFD, out);
  }
}

inline void Finish(std::uint32_t& pending, std::string& out, eTLoneSurrogate lone) {
  if (pending != 0) AppendLone(pending, out, lone);
  pending = 0;
}

}  // namespace utf8
}  // namespace kel
