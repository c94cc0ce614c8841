// The buffer's typed adds and gets through its public members: round trips of
// every type, the exact widths on this platform, the get errors, and the
// storage rules that callers rely on (string addresses, chunk steps, swap).
#include "kel/serialize/seriated_buff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "kel/serialize/seriated_test_util.h"

namespace kel {
namespace {

using test::At;
using test::ErrorOf;

// Exercises the buffer through its public members only: each test builds its own buffer, adds
// values, then reads them back by position and compares values, returned counts and the error text
// that ErrorOf reports with the kErr constants. Positions come from At(index), so every read names
// an item by its index in add order. Beyond round trips, the tests fix the storage rules callers
// rely on: string addresses and wide-string alignment survive later adds and appended bodies, swap
// moves contents, and a refused add leaves the size unchanged.
static_assert(!std::is_copy_constructible_v<xTSeriatedBuff>);
static_assert(!std::is_copy_assignable_v<xTSeriatedBuff>);

// An empty buffer has begin equal to end at index 0, so a single get, an array count and a string
// length at begin are all past the items and report the positioner error before any type check.
TEST(SeriatedBuffTest, NewBufferIsEmpty) {
  xTSeriatedBuff b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.begin(), b.end());
  EXPECT_EQ(b.position(b.begin()), 0u);
  EXPECT_EQ(ErrorOf([&] { b.get_bool(b.begin()); }), kErrBadPositioner);
  EXPECT_EQ(ErrorOf([&] { b.get_int32(b.begin(), nullptr, 0); }), kErrBadPositioner);
  EXPECT_EQ(ErrorOf([&] { b.get_string_len(b.begin()); }), kErrBadPositioner);
}

// Each type is added at an extreme of its range (minimum signed, all-ones unsigned, 255 for a
// byte), so a wrong width or sign would change the value read back; the 13 adds take indexes 0 to
// 12.
TEST(SeriatedBuffTest, SingleValuesRoundTrip) {
  xTSeriatedBuff b;
  b.add_bool(true);
  b.add_char(-1);
  b.add_byte(255);
  b.add_wchar_t(0x0416);
  b.add_int16(-32768);
  b.add_uint16(65535);
  b.add_int32(std::numeric_limits<std::int32_t>::min());
  b.add_uint32(0xFFFFFFFFu);
  b.add_int64(std::numeric_limits<std::int64_t>::min());
  b.add_uint64(0xFFFFFFFFFFFFFFFFull);
  b.add_float(-1.5f);
  b.add_double(3.25e300);
  b.add_long_double(0.1L);
  ASSERT_EQ(b.size(), 13u);
  EXPECT_TRUE(b.get_bool(At(0)));
  EXPECT_EQ(b.get_char(At(1)), -1);
  EXPECT_EQ(b.get_byte(At(2)), 255);
  EXPECT_EQ(b.get_wchar_t(At(3)), 0x0416);
  EXPECT_EQ(b.get_int16(At(4)), -32768);
  EXPECT_EQ(b.get_uint16(At(5)), 65535);
  EXPECT_EQ(b.get_int32(At(6)), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(b.get_uint32(At(7)), 0xFFFFFFFFu);
  EXPECT_EQ(b.get_int64(At(8)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(b.get_uint64(At(9)), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(b.get_float(At(10)), -1.5f);
  EXPECT_EQ(b.get_double(At(11)), 3.25e300);
  // long double travels as a double.
  EXPECT_EQ(b.get_long_double(At(12)), static_cast<long double>(0.1));
}

// Each array is one item, so indexes 0 to 7 follow the add order; the long long array goes through
// the second int64 overload and is read back through the matching get.
TEST(SeriatedBuffTest, ArraysRoundTrip) {
  xTSeriatedBuff b;
  const bool bools[] = {true, false, true};
  const std::int16_t i16[] = {-1, 2};
  const std::uint32_t u32[] = {0, 0xFFFFFFFFu};
  const std::int64_t i64[] = {-5, std::numeric_limits<std::int64_t>::max()};
  const long long ll[] = {-7, 8};
  const double dbl[] = {1.5, -2.5};
  const long double ld[] = {0.25L, -1e300L};
  const unsigned char dump[] = {0xAA, 0x00, 0xBB};
  b.add_bool(bools, 3);
  b.add_int16(i16, 2);
  b.add_uint32(u32, 2);
  b.add_int64(i64, 2);
  b.add_int64(ll, 2);
  b.add_double(dbl, 2);
  b.add_long_double(ld, 2);
  b.add_dump(dump, 3);

  bool rb[3];
  EXPECT_EQ(b.get_bool(At(0), rb, 3), 3u);
  EXPECT_TRUE(rb[0] && !rb[1] && rb[2]);
  std::int16_t r16[2];
  EXPECT_EQ(b.get_int16(At(1), r16, 2), 2u);
  EXPECT_EQ(r16[0], -1);
  std::uint32_t r32[2];
  EXPECT_EQ(b.get_uint32(At(2), r32, 2), 2u);
  EXPECT_EQ(r32[1], 0xFFFFFFFFu);
  std::int64_t r64[2];
  EXPECT_EQ(b.get_int64(At(3), r64, 2), 2u);
  EXPECT_EQ(r64[1], i64[1]);
  long long rll[2];
  EXPECT_EQ(b.get_int64(At(4), rll, 2), 2u);
  EXPECT_EQ(rll[0], -7);
  double rd[2];
  EXPECT_EQ(b.get_double(At(5), rd, 2), 2u);
  EXPECT_EQ(rd[1], -2.5);
  long double rld[2];
  EXPECT_EQ(b.get_long_double(At(6), rld, 2), 2u);
  EXPECT_EQ(rld[0], 0.25L);
  // Compared with the value after a trip through double, because long double elements are stored
  // as IEEE doubles.
  EXPECT_EQ(rld[1], static_cast<long double>(-1e300));
  unsigned char rdump[3];
  EXPECT_EQ(b.get_dump(At(7), rdump, 3), 3u);
  EXPECT_EQ(rdump[2], 0xBB);
}

// Item 0 is an array of three and item 1 a single value, so the same index tells apart the count
// idiom, the capacity check, the single-get mismatch and the not-an-array error; index 2 is past
// both.
TEST(SeriatedBuffTest, ArrayGetErrorsAndCounts) {
  xTSeriatedBuff b;
  const std::int32_t three[] = {1, 2, 3};
  b.add_int32(three, 3);
  b.add_int32(7);
  std::int32_t buf[3] = {9, 9, 9};
  EXPECT_EQ(b.get_int32(At(0), nullptr, 0), 3u);
  EXPECT_EQ(ErrorOf([&] { b.get_int32(At(0), buf, 2); }), kErrArrayTooSmall);
  EXPECT_EQ(buf[0], 9);  // the destination is not written on failure
  EXPECT_EQ(b.get_int32(At(0), buf, 3), 3u);
  EXPECT_EQ(buf[2], 3);
  // A single get on an array item mismatches because its whole type byte, array flag included,
  // differs from the plain code.
  EXPECT_EQ(ErrorOf([&] { b.get_int32(At(0)); }), kErrTypeMismatch);
  EXPECT_EQ(ErrorOf([&] { b.get_int32(At(1), buf, 3); }), kErrNotArray);
  // The count idiom still checks the element type: an int32 array is not a uint32 one.
  EXPECT_EQ(ErrorOf([&] { b.get_uint32(At(0), nullptr, 0); }), kErrTypeMismatch);
  EXPECT_EQ(ErrorOf([&] { b.get_int32(At(2), buf, 3); }), kErrBadPositioner);
}

// The count idiom with a null pointer for the two 64-bit element types,
// which have two array overloads each.
TEST(SeriatedBuffTest, NullCountIdiomForSixtyFourBitArrays) {
  // Items 2 and 3 are empty arrays made through the nullptr overloads; the refused add with count
  // 1 adds nothing, as the final size of 4 shows.
  xTSeriatedBuff b;
  const std::int64_t s[] = {1, -2, 3};
  const std::uint64_t u[] = {4, 5};
  b.add_int64(s, 3);
  b.add_uint64(u, 2);
  b.add_int64(nullptr, 0);
  b.add_uint64(nullptr, 0);
  EXPECT_EQ(b.get_int64(At(0), nullptr, 0), 3u);
  EXPECT_EQ(b.get_uint64(At(1), nullptr, 0), 2u);
  EXPECT_EQ(b.get_int64(At(2), nullptr, 0), 0u);
  EXPECT_EQ(b.get_uint64(At(3), nullptr, 0), 0u);
  EXPECT_EQ(ErrorOf([&] { b.add_int64(nullptr, 1); }), kErrBadArrayPointer);
  // Both element types are 8 bytes, yet the uint64 count on the int64 array mismatches.
  EXPECT_EQ(ErrorOf([&] { b.get_uint64(At(0), nullptr, 0); }), kErrTypeMismatch);
  EXPECT_EQ(b.size(), 4u);
}

// A null source with count 0 makes an empty array, and a real destination with capacity 0 then
// returns 0 without error; both refused adds leave the size at 1.
TEST(SeriatedBuffTest, ArrayAddPointerRules) {
  xTSeriatedBuff b;
  b.add_bool(nullptr, 0);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b.get_bool(At(0), nullptr, 0), 0u);
  bool none[1];
  EXPECT_EQ(b.get_bool(At(0), none, 0), 0u);
  EXPECT_EQ(ErrorOf([&] { b.add_int32(nullptr, 5); }), kErrBadArrayPointer);
  EXPECT_EQ(ErrorOf([&] { b.add_dump(nullptr, 1); }), kErrBadArrayPointer);
  EXPECT_EQ(ErrorOf([&] { b.add_string(nullptr, 1); }), kErrBadArrayPointer);
  EXPECT_EQ(b.size(), 1u);
}

// Equal widths do not make types interchangeable: uint16 is not wchar_t and uint32 is not int32,
// so the checks go by type code, not size.
TEST(SeriatedBuffTest, SingleGetTypeChecks) {
  xTSeriatedBuff b;
  b.add_uint16(7);
  b.add_uint32(1);
  b.add_string("x");
  EXPECT_EQ(ErrorOf([&] { b.get_wchar_t(At(0)); }), kErrTypeMismatch);
  EXPECT_EQ(b.get_uint16(At(0)), 7);
  EXPECT_EQ(ErrorOf([&] { b.get_int32(At(1)); }), kErrTypeMismatch);
  EXPECT_EQ(ErrorOf([&] { b.get_wstring_len(At(2)); }), kErrTypeMismatch);
  EXPECT_EQ(ErrorOf([&] { b.get_string(At(1)); }), kErrTypeMismatch);
  EXPECT_EQ(ErrorOf([&] { b.get_int32(At(3)); }), kErrBadPositioner);
}

// Time values are added by class or by raw value and read back in either form; the raw datetime
// pair keeps its two halves in order.
TEST(SeriatedBuffTest, TimeValuesByClassAndRaw) {
  xTSeriatedBuff b;
  b.add_timeperiod(xTTimePeriod(-3));
  b.add_time(xTTime(1, 2, 3, 4));
  b.add_date(xTDate(1, 1, 2001));
  b.add_datetime(xTDateTime(1, 2));
  b.add_chronointerval(xTChronoInterval(-1));
  b.add_chrono(xTChrono(63113904000000LL));
  b.add_datetime_val(5, 6);
  EXPECT_EQ(b.get_timeperiod_val(At(0)), -3);
  EXPECT_EQ(b.get_time(At(1)), xTTime(1, 2, 3, 4));
  EXPECT_EQ(b.get_date_val(At(2)), 730500);
  EXPECT_EQ(b.get_datetime(At(3)), xTDateTime(1, 2));
  EXPECT_EQ(b.get_chronointerval(At(4)), xTChronoInterval(-1));
  EXPECT_EQ(b.get_chrono_val(At(5)), 63113904000000LL);
  std::int32_t first = 0, second = 0;
  b.get_datetime_val(At(6), first, second);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 6);
  // A time read as a date and an interval read as a chrono both mismatch.
  EXPECT_EQ(ErrorOf([&] { b.get_date(At(1)); }), kErrTypeMismatch);
  EXPECT_EQ(ErrorOf([&] { b.get_chrono(At(4)); }), kErrTypeMismatch);
}

// Empty strings are items with no first byte, so the pointer get is null and the copy get replaces
// "old" with nothing; the embedded zero in item 2 survives because a length, not a terminator,
// bounds the string.
TEST(SeriatedBuffTest, StringsEmptyAndStored) {
  xTSeriatedBuff b;
  b.add_string(std::string());
  b.add_wstring(std::wstring());
  b.add_string(std::string("a\0b", 3));
  b.add_wstring(L"\x0416\x044B");
  EXPECT_EQ(b.get_string(At(0)), nullptr);
  EXPECT_EQ(b.get_string_len(At(0)), 0u);
  std::string out = "old";
  b.get_string(At(0), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(b.get_wstring(At(1)), nullptr);
  b.get_string(At(2), out);
  EXPECT_EQ(out, std::string("a\0b", 3));
  std::wstring wout;
  b.get_wstring(At(3), wout);
  EXPECT_EQ(wout, L"\x0416\x044B");
  EXPECT_EQ(b.get_wstring_len(At(3)), 2u);
  EXPECT_EQ(b.get_wstring(At(3))[0], 0x0416);
}

// A wchar_t holds one UTF-16 unit: every wide string comes back exactly as
// it was added, through the store and through the byte form, and a wchar_t
// that holds a whole character beyond U+FFFF is refused, not changed.
TEST(SeriatedBuffTest, WideStringsComeBackAsAdded) {
  // Empty, ASCII, a surrogate pair and a lone low surrogate; each is checked from the store and
  // again after encoding and decoding.
  const std::wstring texts[] = {
      L"",
      L"plain",
      L"\x0416\x0436",
      std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)},  // U+1F600 as a pair
      std::wstring{L'a', static_cast<wchar_t>(0xDC00), L'b'},                     // a lone unit stays
  };
  for (const std::wstring& text : texts) {
    xTSeriatedBuff b;
    b.add_wstring(text);
    std::wstring back;
    b.get_wstring(At(0), back);
    EXPECT_EQ(back, text);
    xTSeriatedBuff decoded(test::Encode(b));
    decoded.get_wstring(At(0), back);
    EXPECT_EQ(back, text);
  }
  xTSeriatedBuff b;
  b.add_int32(1);
  // 0x1F600 does not fit one unit, so the add throws and the int32 stays the only item.
  EXPECT_EQ(ErrorOf([&] { b.add_wstring(std::wstring(1, static_cast<wchar_t>(0x1F600))); }),
            kErrNotUtf16Unit);
  EXPECT_EQ(b.size(), 1u);
  // And the other way: a pair from the wire goes out again unchanged.
  const std::vector<char> wire = test::Hex("0F 03 00 00 00 3D D8 00 DE 41 00");
  xTSeriatedBuff in(wire);
  std::wstring units;
  in.get_wstring(At(0), units);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], static_cast<wchar_t>(0xD83D));
  xTSeriatedBuff out;
  out.add_wstring(units);
  EXPECT_EQ(test::Encode(out), wire);
}

// Stored strings never move while the buffer grows, whatever was added or
// decoded after them, and wide strings are handed out aligned.
TEST(SeriatedBuffTest, StoredStringsNeverMove) {
  // The sizes land in different arena places: a 305-byte record outgrows the first 256-byte step,
  // a 65530-byte record is above the 16 KiB bound and gets its own chunk, and the later 2000
  // records of 15 bytes fill many new shared chunks.
  xTSeriatedBuff b;
  const std::string s300(300, 'a'), s10(10, 'b'), s65525(65525, 'c');
  const std::wstring w3(3, L'w');
  b.add_string(s300);
  b.add_wstring(w3);
  b.add_string(s65525);
  b.add_byte(1);
  b.add_wstring(w3);
  const char* p0 = b.get_string(At(0));
  const std::uint16_t* w1 = b.get_wstring(At(1));
  const char* p2 = b.get_string(At(2));
  const std::uint16_t* w4 = b.get_wstring(At(4));
  for (int i = 0; i < 2000; ++i) b.add_string(s10);
  // This body decodes to two wide strings at indexes 2005 and 2006, behind the 5 + 2000 added
  // items.
  b.AppendSeriatedData(test::Hex("0F 01 00 00 00 41 00 0F 01 00 00 00 42 00"));
  EXPECT_EQ(b.get_string(At(0)), p0);
  EXPECT_EQ(b.get_wstring(At(1)), w1);
  EXPECT_EQ(b.get_string(At(2)), p2);
  EXPECT_EQ(b.get_wstring(At(4)), w4);
  EXPECT_EQ(std::string(p0, 300), s300);
  EXPECT_EQ(std::string(p2, 65525), s65525);
  for (unsigned i : {1u, 4u, 2005u, 2006u}) {
    // Units start 5 bytes into a record, so only the arena's odd start for wide strings makes
    // these addresses even.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get_wstring(At(i))) % alignof(std::uint16_t), 0u) << i;
  }
  EXPECT_EQ(b.get_wstring(At(2006))[0], u'B');
}

// A bool byte above 1 from decoded input reads true in single and array gets alike, while zero
// stays false.
TEST(SeriatedBuffTest, BoolByteAboveOneReadsTrue) {
  xTSeriatedBuff b(test::Hex("01 02 21 02 00 00 00 00 05"));
  EXPECT_TRUE(b.get_bool(At(0)));
  bool arr[2];
  ASSERT_EQ(b.get_bool(At(1), arr, 2), 2u);
  EXPECT_FALSE(arr[0]);
  EXPECT_TRUE(arr[1]);
}

// The sizes cross over, and the string keeps its address in its new owner.
TEST(SeriatedBuffTest, SwapExchangesContents) {
  xTSeriatedBuff a, b;
  a.add_int32(1);
  a.add_string("left");
  b.add_double(2.0);
  const char* left = a.get_string(At(1));
  a.swap(b);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.get_double(At(0)), 2.0);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.get_int32(At(0)), 1);
  EXPECT_EQ(b.get_string(At(1)), left);  // nothing was copied
}

// A position is an index: one taken before later adds still reads item 0, end is the count of 3,
// and an index turned back with seriated_position reads item 2.
TEST(SeriatedBuffTest, PositionsAreIndexes) {
  xTSeriatedBuff b;
  b.add_int32(10);
  auto pos = b.begin();
  b.add_int32(20);
  b.add_int32(30);
  EXPECT_EQ(b.get_int32(pos), 10);  // positions stay valid across adds
  EXPECT_EQ(b.position(b.end()), 3u);
  EXPECT_EQ(b.get_int32(seriated_position(b.position(pos) + 2)), 30);
}

}  // namespace
}  // namespace kel
