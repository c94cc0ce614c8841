// The reader and writer facades: which code each operator writes, how the
// read position moves (and does not move on failure), and what content
// operations do to it.
#include "kel/serialize/serialize.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "kel/serialize/seriated_test_util.h"

namespace kel {
namespace {

using test::At;
using test::Encode;
using test::ErrorOf;
using test::Hex;
using test::ToHex;

// Copy construction is ruled out for all three facades, and copy assignment for the reader and the
// combined facade. A header change that allows such a copy fails the build here.
static_assert(!std::is_copy_constructible_v<xTOutSerialize>);
static_assert(!std::is_copy_constructible_v<xTInSerialize>);
static_assert(!std::is_copy_constructible_v<xTSerialize>);
static_assert(!std::is_copy_assignable_v<xTInSerialize>);
static_assert(!std::is_copy_assignable_v<xTSerialize>);
// Neither widens silently into another code: a short into int32, a string
// literal into bool.
template <class T>
concept Writable = requires(xTOutSerialize& w, T v) { w << v; };
// Neither short nor const char* has a writer operator, so writing one is a compile error rather
// than a silent conversion. The next line checks that the widths that do have operators stay
// writable.
static_assert(!Writable<short>);
static_assert(!Writable<const char*>);
static_assert(Writable<std::int32_t> && Writable<long long> && Writable<std::string>);

TEST(SerializeTest, WriterCodes) {
  xTOutSerialize w;
  w << true << 'c' << static_cast<unsigned char>(3) << static_cast<unsigned short>(7)
    << std::int32_t{-1} << std::uint32_t{2} << std::int64_t{-3} << std::uint64_t{4}
    << 5LL << 6ULL << 1.0f << 2.0 << 3.0L;
  std::vector<char> bytes = Encode(w);
  // One expected type code per item, in write order. long long and unsigned long long share 9 and
  // 10 with int64 and uint64. unsigned short gets code 4, which extract_uint16 rejects (see
  // WideCharAndUint16AreDistinct).
  const unsigned char codes[] = {1, 2, 3, 4, 7, 8, 9, 10, 9, 10, 11, 12, 13};
  ASSERT_EQ(w.size(), sizeof codes);
  // Building a buffer from the bytes ends the test with an exception if the writer's output does
  // not parse back.
  xTSeriatedBuff check(bytes);
  std::vector<char> one;
  for (unsigned i = 0; i < w.size(); ++i) {
    one.clear();
    // Each one-item range is that item's encoded record, so its first byte is the type code.
    w.GetSeriatedDataRange(At(i), At(i + 1), one);
    EXPECT_EQ(static_cast<unsigned char>(one[0]), codes[i]) << "item " << i;
  }
  xTOutSerialize wc;
  wc << static_cast<unsigned short>(7);
  // The type byte 04 comes first, then the two payload bytes, low byte first.
  EXPECT_EQ(ToHex(Encode(wc)), "04 07 00");
}

TEST(SerializeTest, TimeValuesAndStringsThroughOperators) {
  xTSerialize s;
  s << xTTimePeriod(16) << xTTime(17) << xTDate(18) << xTDateTime(1, 2)
    << xTChronoInterval(20) << xTChrono(21) << std::string("abc") << std::wstring(L"wz");
  // The datetime record holds second before first (02 then 01). Strings carry a 4-byte count
  // before their bytes, and the wide string uses two bytes per unit.
  EXPECT_EQ(ToHex(Encode(s)),
            "10 10 00 00 00 11 11 00 00 00 12 12 00 00 00 "
            "13 02 00 00 00 01 00 00 00 "
            "14 14 00 00 00 00 00 00 00 15 15 00 00 00 00 00 00 00 "
            "16 03 00 00 00 61 62 63 0F 02 00 00 00 77 00 7A 00");
  xTTimePeriod tp;
  xTTime t;
  xTDate d;
  xTDateTime dt;
  xTChronoInterval ci;
  xTChrono c;
  std::string str;
  std::wstring wstr;
  s >> tp >> t >> d >> dt >> ci >> c >> str >> wstr;
  EXPECT_EQ(tp.value(), 16);
  EXPECT_EQ(t.value(), 17);
  EXPECT_EQ(d.value(), 18);
  EXPECT_EQ(dt, xTDateTime(1, 2));
  EXPECT_EQ(ci.value(), 20);
  EXPECT_EQ(c.value(), 21);
  EXPECT_EQ(str, "abc");
  EXPECT_EQ(wstr, L"wz");
  // Eight items were read, and each read moved the position by one.
  EXPECT_EQ(s.position(s.current()), 8u);

  // Rewinding to begin() lets the extract_* forms read the same records as raw integers.
  s.set_current(s.begin());
  EXPECT_EQ(s.extract_timeperiod(), 16);
  EXPECT_EQ(s.extract_time(), 17);
  EXPECT_EQ(s.extract_date(), 18);
  std::int32_t first, second;
  s.extract_datetime(first, second);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(s.extract_chronointerval(), 20);
  EXPECT_EQ(s.extract_chrono(), 21);
}

TEST(SerializeTest, WideCharAndUint16AreDistinct) {
  xTSerialize s;
  s << static_cast<unsigned short>(7);
  std::uint16_t v = 0;
  // A failed extract throws before moving, so the position stays on the item and the matching
  // reader below still finds it.
  EXPECT_EQ(ErrorOf([&] { s.extract_uint16(v); }), kErrTypeMismatch);
  EXPECT_EQ(s.position(s.current()), 0u);
  unsigned short wc = 0;
  s >> wc;
  EXPECT_EQ(wc, 7);
  s.add_uint16(9);
  s.add_int16(-9);
  s.extract_uint16(v);
  EXPECT_EQ(v, 9);
  std::int16_t i16;
  s.extract_int16(i16);
  EXPECT_EQ(i16, -9);
}

TEST(SerializeTest, ReadPositionOnSuccessAndFailure) {
  // A true bool, then a string record with count 2 and the bytes "hi".
  xTInSerialize r(Hex("01 01 16 02 00 00 00 68 69"));
  bool b = false;
  std::string s = "keep";
  r >> b >> s;
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "hi");
  EXPECT_EQ(r.position(r.current()), 2u);
  // Reading past the last item throws, leaves the position at the end and keeps the destination
  // string as it was.
  EXPECT_EQ(ErrorOf([&] { r >> s; }), kErrBadPositioner);
  EXPECT_EQ(r.position(r.current()), 2u);
  EXPECT_EQ(s, "hi");

  // A uint32 record holding 5; reading it as int32 fails without writing over 42.
  xTInSerialize u(Hex("08 05 00 00 00"));
  std::int32_t as_signed = 42;
  EXPECT_EQ(ErrorOf([&] { u >> as_signed; }), kErrTypeMismatch);
  EXPECT_EQ(as_signed, 42);
  EXPECT_EQ(u.position(u.current()), 0u);
  std::uint32_t as_unsigned = 0;
  u >> as_unsigned;
  EXPECT_EQ(as_unsigned, 5u);
  EXPECT_EQ(u.position(u.current()), 1u);
}

// The server reads a string at current() with the buffer's get and moves on.
TEST(SerializeTest, ServerStyleStringRead) {
  xTOutSerialize w;
  w << std::string("C:\\data") << std::string("user") << std::uint32_t{1};
  std::vector<char> body = Encode(w);
  xTInSerialize r(body);
  std::string folder;
  // get_string reads at a position but does not move current(). The next line steps past the
  // folder by hand before the operators go on.
  r.get_string(r.current(), folder);
  r.set_current(seriated_position(r.position(r.current()) + 1));
  std::string user;
  r >> user;
  std::uint32_t n;
  r >> n;
  EXPECT_EQ(folder, "C:\\data");
  EXPECT_EQ(user, "user");
  EXPECT_EQ(n, 1u);
}

TEST(SerializeTest, ArrayReadsMoveOnlyWithDestination) {
  xTSerialize s;
  const std::int32_t three[] = {1, 2, 3};
  s.add_int32(three, 3);
  s.add_dump("xy", 2);
  // A null destination only counts. Neither it nor a too-small buffer moves the position.
  EXPECT_EQ(s.get_int32_array(nullptr, 0), 3u);
  EXPECT_EQ(s.position(s.current()), 0u);
  std::int32_t buf[3];
  EXPECT_EQ(ErrorOf([&] { s.get_int32_array(buf, 2); }), kErrArrayTooSmall);
  EXPECT_EQ(s.position(s.current()), 0u);
  EXPECT_EQ(s.get_int32_array(buf, 3), 3u);
  EXPECT_EQ(s.position(s.current()), 1u);
  char dump[2];
  EXPECT_EQ(s.get_dump_data(dump, 2), 2u);
  EXPECT_EQ(dump[1], 'y');
  s.skip();
  EXPECT_EQ(s.position(s.current()), 3u);

  xTSerialize wide;
  const long long four[] = {1, 2, 3, 4};
  wide.add_int64(four, 4);
  // The nullptr overload adds an empty uint64 array, which reads back as count 0.
  wide.add_uint64(nullptr, 0);
  EXPECT_EQ(wide.get_int64_array(nullptr, 0), 4u);  // counts, stays
  EXPECT_EQ(wide.position(wide.current()), 0u);
  wide.skip();
  EXPECT_EQ(wide.get_uint64_array(nullptr, 0), 0u);
}

TEST(SerializeTest, ContentOperationsResetThePosition) {
  // Two bool records; after both are read the position is 2.
  xTInSerialize r(Hex("01 01 01 00"));
  bool b;
  r >> b >> b;
  // Appending a byte record resets the position to 0 even though two items were already read.
  r.AppendSeriatedData(Hex("03 05"));
  EXPECT_EQ(r.position(r.current()), 0u);
  EXPECT_EQ(r.size(), 3u);
  r >> b;
  EXPECT_TRUE(b);  // reading starts again at the first item
  r.Clear();
  EXPECT_EQ(r.position(r.current()), 0u);
  EXPECT_EQ(r.size(), 0u);

  xTInSerialize f(Hex("01 01 01 01 01 01 01 01 01 01 01 01"));
  f.set_current(At(5));
  EXPECT_EQ(ErrorOf([&] { f.SetSeriatedData(Hex("01 01 07 00")); }), kErrDataBroken);
  EXPECT_EQ(f.position(f.current()), 5u);
  EXPECT_EQ(f.size(), 1u);
  // A successful SetSeriatedData starts reading at item 0.
  f.SetSeriatedData(Hex("03 01"));
  EXPECT_EQ(f.position(f.current()), 0u);

  // Through a base reference the reader's own operations still run.
  xTSeriatedBuff& base = f;
  // The skip moves the position off 0, so the reset done through the base reference is visible.
  f.skip();
  base.SetSeriatedData(Hex("03 02"));
  EXPECT_EQ(f.position(f.current()), 0u);
}

TEST(SerializeTest, SwapExchangesContentsAndPositions) {
  // a holds two byte records, and b holds one int32 record of 9.
  xTInSerialize a(Hex("03 01 03 02")), b(Hex("07 09 00 00 00"));
  unsigned char c;
  a >> c;
  // After a reads one item, swap gives a b's contents at position 0 and gives b a's contents at
  // position 1. So b next reads the second byte, 2.
  a.swap(b);
  EXPECT_EQ(a.position(a.current()), 0u);
  EXPECT_EQ(b.position(b.current()), 1u);
  std::int32_t v;
  a >> v;
  EXPECT_EQ(v, 9);
  b >> c;
  EXPECT_EQ(c, 2);

  xTSerialize x, y;
  x << true;
  y << 'q' << 'r';
  // y is at position 1, so after the swap x reads y's second char.
  y.skip();
  x.swap(y);
  EXPECT_EQ(x.size(), 2u);
  EXPECT_EQ(x.position(x.current()), 1u);
  char ch;
  x >> ch;
  EXPECT_EQ(ch, 'r');
}

}  // namespace
}  // namespace kel
