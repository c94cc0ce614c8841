// The byte form: bodies written by hand from the wire description decode to
// the right items and re-encode to the same bytes, every decoder rejection
// keeps the items before the bad record, and encoders only ever append.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kel/serialize/seriated_buff.h"
#include "kel/serialize/seriated_test_util.h"

namespace kel {
namespace {

using test::At;
using test::Encode;
using test::ErrorOf;
using test::Hex;
using test::ToHex;

TEST(SeriatedCodecTest, HandWrittenBodiesDecodeAndReencode) {
  {
    // Three records back to back: 01 01 is a bool with a one-byte payload, 08 carries a four-byte
    // uint32 of 5, and 16 is a string whose four-byte count 3 is followed by "abc". The decoder
    // sizes them 2, 5 and 8 bytes, which covers all 15 bytes, so exactly three items result.
    xTSeriatedBuff b(Hex("01 01 08 05 00 00 00 16 03 00 00 00 61 62 63"));
    ASSERT_EQ(b.size(), 3u);
    EXPECT_TRUE(b.get_bool(At(0)));
    EXPECT_EQ(b.get_uint32(At(1)), 5u);
    std::string s;
    b.get_string(At(2), s);
    EXPECT_EQ(s, "abc");
    // Re-encoding copies the kept records back out, so the type bytes, counts and payloads come
    // back byte for byte as they were decoded.
    EXPECT_EQ(ToHex(Encode(b)), "01 01 08 05 00 00 00 16 03 00 00 00 61 62 63");
  }
  {
    // 27 is code 7 (int32) with the array flag. A count of 2 with four-byte elements gives a
    // record of 5 + 8 = 13 bytes, and FF FF FF FF read little-endian as a signed value is -1.
    xTSeriatedBuff b(Hex("27 02 00 00 00 01 00 00 00 FF FF FF FF"));
    std::int32_t v[2];
    // The array get returns how many elements it copied, here both.
    ASSERT_EQ(b.get_int32(At(0), v, 2), 2u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], -1);
    EXPECT_EQ(ToHex(Encode(b)), "27 02 00 00 00 01 00 00 00 FF FF FF FF");
  }
  {
    // 13 is a single datetime whose eight-byte payload holds two 32-bit little-endian words, 2 and
    // then 1.
    xTSeriatedBuff b(Hex("13 02 00 00 00 01 00 00 00"));
    EXPECT_EQ(b.get_datetime(At(0)), xTDateTime(1, 2));
    EXPECT_EQ(ToHex(Encode(b)), "13 02 00 00 00 01 00 00 00");
  }
  {
    // A wide string of two UTF-16 units, then an empty narrow string.
    xTSeriatedBuff b(Hex("0F 02 00 00 00 16 04 3B 04 16 00 00 00 00"));
    // The wide record is 5 + 2 * 2 = 9 bytes because wide elements are two bytes each. The empty
    // narrow string after it is only its five-byte header.
    std::wstring w;
    b.get_wstring(At(0), w);
    EXPECT_EQ(w, L"\x0416\x043B");
    EXPECT_EQ(b.get_string_len(At(1)), 0u);
    EXPECT_EQ(ToHex(Encode(b)), "0F 02 00 00 00 16 04 3B 04 16 00 00 00 00");
  }
}

// int32_t is code 7 and int64_t code 9, singly and in arrays; long double
// goes out as an 8-byte double.
TEST(SeriatedCodecTest, ExactWidthsOnTheWire) {
  xTSeriatedBuff b;
  b.add_int32(std::int32_t{-2});
  b.add_int64(std::int64_t{3});
  const std::int32_t a32[] = {4};
  const std::int64_t a64[] = {5};
  b.add_int32(a32, 1);
  b.add_int64(a64, 1);
  // long double is narrowed to a double: 0D is followed by 00 00 00 00 00 00 F0 3F, the
  // little-endian IEEE double 1.0.
  b.add_long_double(1.0L);
  EXPECT_EQ(ToHex(Encode(b)),
            "07 FE FF FF FF "
            "09 03 00 00 00 00 00 00 00 "
            "27 01 00 00 00 04 00 00 00 "
            "29 01 00 00 00 05 00 00 00 00 00 00 00 "
            "0D 00 00 00 00 00 00 F0 3F");
}

TEST(SeriatedCodecTest, DocumentedExamples) {
  xTSeriatedBuff b;
  b.add_date(xTDate(1, 1, 2001));
  // A dump has no single form, so it goes out as code 0E with the array flag (2E), followed by a
  // count and the raw bytes.
  b.add_dump("\xAA\xBB", 2);
  b.add_wstring(L"\x0416\x043B");
  b.add_string(std::string());
  EXPECT_EQ(ToHex(Encode(b)),
            "12 84 25 0B 00 2E 02 00 00 00 AA BB 0F 02 00 00 00 16 04 3B 04 "
            "16 00 00 00 00");

  // The body of the type-3 request example, and its size in the frame header.
  xTSeriatedBuff request;
  request.add_string("db");
  request.add_string("u");
  request.add_string("DELETE FROM t");
  const std::vector<char> body = Encode(request);
  // 0x1F = 31 bytes: (5 + 2) + (5 + 1) + (5 + 13). Each string costs its five-byte header plus its
  // text, with no terminator.
  EXPECT_EQ(body.size(), 0x1Fu);
  EXPECT_EQ(ToHex(body),
            "16 02 00 00 00 64 62 16 01 00 00 00 75 "
            "16 0D 00 00 00 44 45 4C 45 54 45 20 46 52 4F 4D 20 74");
}

TEST(SeriatedCodecTest, EveryItemTypeRoundTrips) {
  xTSeriatedBuff b;
  b.add_bool(false);
  b.add_char('z');
  b.add_byte(0x80);
  b.add_wchar_t(0xFFFF);
  b.add_int16(-2);
  b.add_uint16(0xBEEF);
  b.add_int32(-3);
  b.add_uint32(0x80000000u);
  b.add_int64(-4);
  b.add_uint64(1ull << 63);
  b.add_float(0.5f);
  b.add_double(-0.0);
  b.add_long_double(2.5L);
  b.add_wstring(L"w");
  b.add_timeperiod_val(16);
  b.add_time_val(17);
  b.add_date_val(18);
  b.add_datetime_val(19, -19);
  b.add_chronointerval_val(-20);
  b.add_chrono_val(21);
  b.add_string("s");
  const char chars[] = {'a', 'b'};
  const std::uint16_t wide[] = {1, 2};
  const float floats[] = {1.0f};
  const std::uint64_t u64[] = {9, 10};
  b.add_char(chars, 2);
  b.add_wchar_t(wide, 2);
  b.add_uint16(wide, 2);
  b.add_float(floats, 1);
  b.add_uint64(u64, 2);
  b.add_dump(chars, 0);

  // Items 0 to 26 follow the order of the adds above: index 17 is the datetime, 18 the chrono
  // interval, 22 the wchar_t array, 23 the uint16 array and 26 the empty dump.
  const std::vector<char> bytes = Encode(b);
  xTSeriatedBuff copy(bytes);
  ASSERT_EQ(copy.size(), b.size());
  // Decoding and then encoding again must reproduce every byte, including the sign of -0.0, which
  // only survives because the payload bytes are copied rather than recomputed.
  EXPECT_EQ(Encode(copy), bytes);
  EXPECT_EQ(copy.get_byte(At(2)), 0x80);
  EXPECT_EQ(copy.get_int16(At(4)), -2);
  EXPECT_EQ(copy.get_int64(At(8)), -4);
  EXPECT_TRUE(std::signbit(copy.get_double(At(11))));
  std::int32_t f, s;
  copy.get_datetime_val(At(17), f, s);
  EXPECT_EQ(f, 19);
  EXPECT_EQ(s, -19);
  EXPECT_EQ(copy.get_chronointerval_val(At(18)), -20);
  std::uint16_t w[2];
  EXPECT_EQ(copy.get_uint16(At(23), w, 2), 2u);
  // The wchar_t array and the uint16 array both have two-byte elements, but the kept type byte
  // differs, so reading one as the other is refused.
  EXPECT_EQ(ErrorOf([&] { copy.get_uint16(At(22), w, 2); }), kErrTypeMismatch);
  // An empty dump can be read with a null destination and zero room, and reports 0 elements.
  EXPECT_EQ(copy.get_dump(At(26), nullptr, 0), 0u);
}

// Each array type goes through the byte form with its code and elements.
template <class T, class Add, class Get>
void CheckArrayRoundTrip(unsigned char code, const std::vector<T>& values, Add add,
                         Get get) {
  SCOPED_TRACE(static_cast<int>(code));
  xTSeriatedBuff b;
  (b.*add)(values.data(), static_cast<unsigned>(values.size()));
  const std::vector<char> bytes = Encode(b);
  ASSERT_GE(bytes.size(), 5u);
  // The first byte of an array record is the element code with the array flag set.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), code | kSeriatedArrayFlag);
  xTSeriatedBuff back(bytes);
  // The destination has one spare slot so the returned value shows the element count rather than
  // the room given. The spare slot is popped before comparing.
  std::vector<T> out(values.size() + 1);
  ASSERT_EQ((back.*get)(At(0), out.data(), static_cast<unsigned>(out.size())),
            values.size());
  out.pop_back();
  EXPECT_EQ(out, values);
  EXPECT_EQ(Encode(back), bytes);
}

TEST(SeriatedCodecTest, EveryArrayTypeSurvivesTheByteForm) {
  using B = xTSeriatedBuff;
  using P = B::pos_t;
  CheckArrayRoundTrip<char>(st_char, {'a', '\xFF'},
                            static_cast<void (B::*)(const char*, unsigned)>(&B::add_char),
                            static_cast<unsigned (B::*)(P, char*, unsigned) const>(&B::get_char));
  CheckArrayRoundTrip<unsigned char>(
      st_byte, {0, 255}, static_cast<void (B::*)(const unsigned char*, unsigned)>(&B::add_byte),
      static_cast<unsigned (B::*)(P, unsigned char*, unsigned) const>(&B::get_byte));
  CheckArrayRoundTrip<std::uint16_t>(
      st_wchar_t, {0x0416, 0xFFFF},
      static_cast<void (B::*)(const std::uint16_t*, unsigned)>(&B::add_wchar_t),
      static_cast<unsigned (B::*)(P, std::uint16_t*, unsigned) const>(&B::get_wchar_t));
  CheckArrayRoundTrip<std::int16_t>(
      st_int16, {-32768, 32767},
      static_cast<void (B::*)(const std::int16_t*, unsigned)>(&B::add_int16),
      static_cast<unsigned (B::*)(P, std::int16_t*, unsigned) const>(&B::get_int16));
  CheckArrayRoundTrip<std::uint16_t>(
      st_uint16, {1, 65535},
      static_cast<void (B::*)(const std::uint16_t*, unsigned)>(&B::add_uint16),
      static_cast<unsigned (B::*)(P, std::uint16_t*, unsigned) const>(&B::get_uint16));
  CheckArrayRoundTrip<std::int32_t>(
      st_int32, {std::numeric_limits<std::int32_t>::min(), -1, 0},
      static_cast<void (B::*)(const std::int32_t*, unsigned)>(&B::add_int32),
      static_cast<unsigned (B::*)(P, std::int32_t*, unsigned) const>(&B::get_int32));
  CheckArrayRoundTrip<std::uint32_t>(
      st_uint32, {0xFFFFFFFFu},
      static_cast<void (B::*)(const std::uint32_t*, unsigned)>(&B::add_uint32),
      static_cast<unsigned (B::*)(P, std::uint32_t*, unsigned) const>(&B::get_uint32));
  CheckArrayRoundTrip<std::int64_t>(
      st_int64, {std::numeric_limits<std::int64_t>::min()},
      static_cast<void (B::*)(const std::int64_t*, unsigned)>(&B::add_int64),
      static_cast<unsigned (B::*)(P, std::int64_t*, unsigned) const>(&B::get_int64));
  CheckArrayRoundTrip<unsigned long long>(
      st_uint64, {~0ull, 0},
      static_cast<void (B::*)(const unsigned long long*, unsigned)>(&B::add_uint64),
      static_cast<unsigned (B::*)(P, unsigned long long*, unsigned) const>(&B::get_uint64));
  CheckArrayRoundTrip<float>(
      st_float, {1.5f, -0.25f},
      static_cast<void (B::*)(const float*, unsigned)>(&B::add_float),
      static_cast<unsigned (B::*)(P, float*, unsigned) const>(&B::get_float));
  CheckArrayRoundTrip<double>(
      st_double, {1e-300, 2.0},
      static_cast<void (B::*)(const double*, unsigned)>(&B::add_double),
      static_cast<unsigned (B::*)(P, double*, unsigned) const>(&B::get_double));
  CheckArrayRoundTrip<long double>(
      st_long_double, {0.5L, -8.0L},
      static_cast<void (B::*)(const long double*, unsigned)>(&B::add_long_double),
      static_cast<unsigned (B::*)(P, long double*, unsigned) const>(&B::get_long_double));
  // long double elements are 8-byte doubles on the wire.
  xTSeriatedBuff ld;
  const long double two[] = {1.0L, 2.0L};
  ld.add_long_double(two, 2);
  // 5 header bytes plus 2 elements of 8 bytes each = 21, not a native long double width.
  EXPECT_EQ(Encode(ld).size(), 5u + 16u);
}

TEST(SeriatedCodecTest, TypeByteBitsSixAndSeven) {
  {
    // 0x41 is bool code 1 with bit 6 set. A single record keeps only its code, so the re-encoded
    // byte is 01.
    xTSeriatedBuff b(Hex("41 01"));  // bit 6 of a single record is dropped
    EXPECT_TRUE(b.get_bool(At(0)));
    EXPECT_EQ(ToHex(Encode(b)), "01 01");
  }
  // Bit 7 on a code without a single form: read as an array, bit 7 becomes
  // the array flag and bit 6 stays.
  struct Rewrite {
    const char* in;
    const char* out;
  } rewrites[] = {{"8E 02 00 00 00 AA BB", "2E 02 00 00 00 AA BB"},
                  {"CE 02 00 00 00 AA BB", "6E 02 00 00 00 AA BB"}};
  // Code 0E has no single form, so bit 7 makes it an array. 8E & 0x7F = 0E, and adding the flag
  // gives 2E. CE & 0x7F = 4E, and adding the flag gives 6E, so bit 6 survives.
  for (const Rewrite& r : rewrites) {
    SCOPED_TRACE(r.in);
    xTSeriatedBuff b(Hex(r.in));
    unsigned char d[2];
    EXPECT_EQ(b.get_dump(At(0), d, 2), 2u);
    EXPECT_EQ(d[1], 0xBB);
    EXPECT_EQ(ToHex(Encode(b)), r.out);
  }
  {
    // E7 already has the array flag set, so it keeps its whole byte, bit 7 included. A single
    // int32 read of it is a type mismatch.
    xTSeriatedBuff b(Hex("E7 01 00 00 00 05 00 00 00"));  // array keeps its byte
    std::int32_t v[1];
    EXPECT_EQ(b.get_int32(At(0), v, 1), 1u);
    EXPECT_EQ(v[0], 5);
    EXPECT_EQ(ErrorOf([&] { b.get_int32(At(0)); }), kErrTypeMismatch);
    EXPECT_EQ(ToHex(Encode(b)), "E7 01 00 00 00 05 00 00 00");
  }
  {
    // Arrays of time values have no typed get but pass through unchanged.
    const std::string body = "33 01 00 00 00 01 02 03 04 05 06 07 08";
    xTSeriatedBuff b(Hex(body));
    EXPECT_EQ(ToHex(Encode(b)), body);
  }
}

// Worked cases: 0E, 00 and 17 lack both a single payload and bit 7. A code-0 array (20 or 80) has
// no element size, and that is checked before any length. CE 00 is an array of one-byte elements
// with too few bytes for its count. 27 with count 2^30 and 29 with count 2^29 each claim 2^32
// bytes. 13 with only seven payload bytes is short of its eight.
TEST(SeriatedCodecTest, DecoderRejections) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"0E", kErrUnsupportedType},
      {"00", kErrUnsupportedType},
      {"17", kErrUnsupportedType},
      {"1F 00", kErrUnsupportedType},
      {"20 00 00 00 00", kErrNonPlainType},
      {"2F 00 00 00 00", kErrNonPlainType},
      {"36 00 00 00 00", kErrNonPlainType},
      {"80", kErrNonPlainType},
      {"16 05 00 00 00 61 62", kErrDataBroken},
      {"16 FF FF FF FF 61 62 63", kErrDataBroken},
      {"0F 03 00 00 00 61 00 62 00 63", kErrDataBroken},
      {"0F FF FF FF FF 00 00", kErrDataBroken},
      {"0F FF FF FF 7F 00 00", kErrDataBroken},
      // 2n wraps to 0 and to 2 in 32 bits: the length is computed in 64.
      {"0F 00 00 00 80", kErrDataBroken},
      {"0F 01 00 00 80 41 00", kErrDataBroken},
      {"01 01 0F 01 00 00 80 41 00", kErrDataBroken},
      {"CE 00", kErrDataBroken},
      {"4E", kErrUnsupportedType},
      {"E0 00 00 00 00", kErrNonPlainType},
      {"EF 00 00 00 00", kErrNonPlainType},
      {"27 00 00 00 40 01 02 03 04", kErrDataBroken},
      {"29 00 00 00 20 01 02 03 04 05 06 07 08", kErrDataBroken},
      {"29 FF FF FF FF", kErrDataBroken},
      {"27 01 00", kErrDataBroken},
      {"07 01 00", kErrDataBroken},
      {"13 01 00 00 00 02 00 00", kErrDataBroken},
      {"16 00 00", kErrDataBroken},
      {"01", kErrDataBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::vector<char> data = Hex(c.bytes);
    // Constructing from bytes throws on the first bad record, and the error text identifies which
    // check failed.
    EXPECT_EQ(ErrorOf([&] { xTSeriatedBuff b(data); }), c.error);
  }
}

// A failed decode keeps every item before the bad record; a failed set has
// already dropped the old content, a failed append keeps it.
TEST(SeriatedCodecTest, FailedDecodeKeepsEarlierItems) {
  // The bool record is whole. The string record then claims 5 bytes but only 2 follow, so the
  // first pass stops after one record.
  const std::vector<char> bad = Hex("01 01 16 05 00 00 00 61 62");
  xTSeriatedBuff b;
  b.add_int32(1);
  b.add_int32(2);
  // Set clears the old items before decoding, so only the decoded bool remains, not the two int32
  // values.
  EXPECT_EQ(ErrorOf([&] { b.SetSeriatedData(bad); }), kErrDataBroken);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b.get_bool(At(0)));

  xTSeriatedBuff a;
  a.add_int32(7);
  // Append decodes onto the existing items, so the earlier 7 stays ahead of the bool.
  EXPECT_EQ(ErrorOf([&] { a.AppendSeriatedData(bad); }), kErrDataBroken);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.get_int32(At(0)), 7);
  EXPECT_TRUE(a.get_bool(At(1)));
  EXPECT_EQ(ToHex(Encode(a)), "07 07 00 00 00 01 01");
}

TEST(SeriatedCodecTest, SetAppendAndClear) {
  xTSeriatedBuff b;
  b.add_int32(1);
  // An empty body is ignored and leaves the item untouched.
  b.AppendSeriatedData({});
  EXPECT_EQ(b.size(), 1u);
  b.AppendSeriatedData(Hex("01 00"));
  EXPECT_EQ(b.size(), 2u);
  // Set with an empty body still clears, because the clear runs before the empty-range return.
  b.SetSeriatedData({});
  EXPECT_EQ(b.size(), 0u);
  const std::vector<char> body = Hex("03 09 03 08");
  // Two byte records (code 03 with one payload byte each): 9 and then 8.
  b.SetSeriatedDataRange(body.data(), body.data() + body.size());
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.get_byte(At(1)), 8);
  // The first two bytes form exactly one whole record, 03 09.
  b.AppendSeriatedDataRange(body.data(), body.data() + 2);
  EXPECT_EQ(b.size(), 3u);
  b.Clear();
  EXPECT_EQ(b.size(), 0u);
  b.add_string("again");
  EXPECT_EQ(b.get_string_len(At(0)), 5u);
}

TEST(SeriatedCodecTest, EncodersAppendAndRangesAreChecked) {
  xTSeriatedBuff b;
  b.add_bool(true);
  b.add_byte(2);
  b.add_byte(3);
  // The encoder appends to what the vector already holds: 32 filler bytes, then 2 + 2 + 2 record
  // bytes.
  std::vector<char> out(32, 'h');
  b.GetSeriatedData(out);
  ASSERT_EQ(out.size(), 32u + 6u);
  EXPECT_EQ(out[0], 'h');
  EXPECT_EQ(out[32], 0x01);
  b.GetSeriatedData(out);
  EXPECT_EQ(out.size(), 32u + 12u);

  std::vector<char> whole, range;
  b.GetSeriatedData(whole);
  b.GetSeriatedDataRange(b.begin(), b.end(), range);
  EXPECT_EQ(range, whole);
  range.clear();
  // The range runs from first up to but not including last, so this yields only the record at
  // index 1.
  b.GetSeriatedDataRange(At(1), At(2), range);
  EXPECT_EQ(ToHex(range), "03 02");
  // Equal or reversed positions return before any copy, leaving the vector at its 2 bytes.
  b.GetSeriatedDataRange(At(2), At(2), range);
  EXPECT_EQ(range.size(), 2u);
  b.GetSeriatedDataRange(At(3), At(1), range);
  EXPECT_EQ(range.size(), 2u);
  // A last position past size() throws, and because the check precedes the copy nothing is
  // appended.
  EXPECT_EQ(ErrorOf([&] { b.GetSeriatedDataRange(At(1), At(4), range); }),
            kErrBadPositioner);
  EXPECT_EQ(range.size(), 2u);
}

// Encoding the whole buffer copies its records in runs; it must give what
// the items give one by one, whatever breaks the runs: wide strings that
// need an odd address, records moved after a decode, a large record in a
// chunk of its own, appended bodies, and so many breaks that the buffer
// stops keeping runs.
TEST(SeriatedCodecTest, WholeEncodeEqualsTheItemsOneByOne) {
  // The ranged encoder walks the items for each one, while a whole encode may copy kept runs.
  // Comparing the two checks the run path against the item path.
  auto one_by_one = [](const xTSeriatedBuff& b) {
    std::vector<char> out;
    for (unsigned i = 0; i < b.size(); ++i) b.GetSeriatedDataRange(At(i), At(i + 1), out);
    return out;
  };
  struct Shape {
    const char* name;
    void (*fill)(xTSeriatedBuff&);
  } shapes[] = {
      {"adds", [](xTSeriatedBuff& b) {
         for (int i = 0; i < 300; ++i) {
           b.add_int32(i);
           b.add_string("row");
           b.add_bool(true);
         }
       }},
      {"wide strings between bytes", [](xTSeriatedBuff& b) {
         for (int i = 0; i < 40; ++i) {
           b.add_byte(static_cast<unsigned char>(i));
           b.add_wstring(std::wstring(1 + i % 3, L'w'));
         }
       }},
      {"large record between small ones", [](xTSeriatedBuff& b) {
         b.add_int32(1);
         b.add_string(std::string(40000, 'x'));
         b.add_int32(2);
         b.add_string(std::string(70000, 'y'));
         b.add_int32(3);
       }},
      {"decoded, appended and added", [](xTSeriatedBuff& b) {
         // 0F 01 00 00 00 41 00 at an even offset is moved to align its unit.
         b.SetSeriatedData(Hex("01 01 0F 01 00 00 00 41 00 07 05 00 00 00"));
         b.AppendSeriatedData(Hex("0F 01 00 00 00 42 00 01 00"));
         b.add_wstring(L"z");
         b.add_int32(9);
       }},
      {"too many runs to keep", [](xTSeriatedBuff& b) {
         for (int i = 0; i < 2000; ++i) {
           b.add_bool(i % 2 == 0);
           b.add_wstring(L"u");
         }
       }},
  };
  for (const Shape& shape : shapes) {
    xTSeriatedBuff b;
    shape.fill(b);
    std::vector<char> whole;
    b.GetSeriatedData(whole);
    EXPECT_EQ(whole, one_by_one(b)) << shape.name;
    // Decoding the whole output and encoding it again must give the same bytes, whatever run
    // layout the decode produced.
    xTSeriatedBuff back(whole);
    std::vector<char> again;
    back.GetSeriatedData(again);
    EXPECT_EQ(again, whole) << shape.name;
  }
}

TEST(SeriatedCodecTest, LongStringKeepsItsWholeLength) {
  // Longer than the 24 bits a length once had: stored and sent whole.
  const std::string big((1u << 24) + 3, 'q');
  xTSeriatedBuff b;
  b.add_string(big);
  EXPECT_EQ(b.get_string_len(At(0)), big.size());
  const std::vector<char> bytes = Encode(b);
  ASSERT_EQ(bytes.size(), 5 + big.size());
  // The count 03 00 00 01 read little-endian is 0x01000003 = 2^24 + 3, so all four count bytes are
  // used.
  EXPECT_EQ(ToHex({bytes.begin(), bytes.begin() + 5}), "16 03 00 00 01");
  xTSeriatedBuff copy(bytes);
  std::string back;
  copy.get_string(At(0), back);
  EXPECT_EQ(back, big);
}

}  // namespace
}  // namespace kel
