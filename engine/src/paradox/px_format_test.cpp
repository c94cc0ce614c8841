// Value encodings and the .mb layout, checked byte by byte and
// against pxlib's own encoders where pxlib has them.
#include "engine/src/paradox/px_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include "engine/src/paradox/px_pxlib.h"
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/src/paradox/px_blob.h"

namespace engine::paradox {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST(PxFormat, IntegersAreBigEndianWithTheSignBitFlipped) {
  struct Case {
    int32_t v;
    const char* hex16;
    const char* hex32;
  } cases[] = {
      {0, "8000", "80000000"},
      {1, "8001", "80000001"},
      {-1, "7fff", "7fffffff"},
      {-5, "7ffb", "7ffffffb"},
      {32767, "ffff", "80007fff"},
      {-32767, "0001", "7fff8001"},
  };
  for (const Case& c : cases) {
    uint8_t s[2], l[4];
    PutShort(s, static_cast<int16_t>(c.v));
    PutLong(l, c.v);
    EXPECT_EQ(Hex(s, 2), c.hex16) << c.v;
    EXPECT_EQ(Hex(l, 4), c.hex32) << c.v;
    int16_t sv;
    int32_t lv;
    ASSERT_TRUE(GetShort(s, &sv));
    ASSERT_TRUE(GetLong(l, &lv));
    EXPECT_EQ(sv, c.v);
    EXPECT_EQ(lv, c.v);
  }
  uint8_t zero[4] = {};
  int32_t v;
  EXPECT_FALSE(GetLong(zero, &v)) << "all-zero bytes are blank";
}

TEST(PxFormat, DoublesMatchPxlib) {
  pxdoc_t* doc = PX_new();
  for (double d : {0.0, 2.25, -1.5, 1e300, -1e-300, 123456.789}) {
    uint8_t ours[8], theirs[8];
    PutDouble(ours, d);
    PX_put_data_double(doc, reinterpret_cast<char*>(theirs), 8, d);
    EXPECT_EQ(Hex(ours, 8), Hex(theirs, 8)) << d;
    double back;
    ASSERT_TRUE(GetDouble(ours, &back));
    EXPECT_EQ(back, d);
  }
  PX_delete(doc);
}

TEST(PxFormat, BcdMatchesPxlibAndRounds) {
  pxdoc_t* doc = PX_new();
  struct Case {
    const char* in;
    int scale;
    const char* out;
  } cases[] = {
      {"123.45", 2, "123.45"},  {"-123.45", 2, "-123.45"}, {"0", 2, "0.00"},
      {"-0.01", 2, "-0.01"},    {"1.005", 2, "1.01"},      {"-2.5", 0, "-3"},
      {"99.999", 2, "100.00"},  {"7", 0, "7"},
  };
  for (const Case& c : cases) {
    uint8_t ours[kBcdSize] = {};
    std::string why;
    ASSERT_TRUE(PutBcd(ours, c.scale, c.in, &why)) << c.in << why;
    std::string text;
    ASSERT_TRUE(GetBcd(ours, c.scale, &text));
    EXPECT_EQ(text, c.out) << c.in;
    if (c.scale > 0) {  // pxlib's encoder writes zero digits for scale 0
      uint8_t theirs[kBcdSize] = {};
      PX_put_data_bcd(doc, reinterpret_cast<char*>(theirs), c.scale, const_cast<char*>(c.out));
      EXPECT_EQ(Hex(ours, kBcdSize), Hex(theirs, kBcdSize)) << c.in;
    }
    char* px_text = nullptr;
    ASSERT_EQ(PX_get_data_bcd(doc, ours, c.scale, &px_text), 1);
    EXPECT_EQ(strtod(px_text, nullptr), strtod(c.out, nullptr)) << c.in;
    doc->free(doc, px_text);
  }
  uint8_t b[kBcdSize];
  std::string why;
  EXPECT_FALSE(PutBcd(b, 2, "1e5", &why));
  EXPECT_FALSE(PutBcd(b, 2, "", &why));
  EXPECT_FALSE(PutBcd(b, 2, "1234567890123456789012345678901", &why)) << "31 + 2 digits";
  EXPECT_TRUE(PutBcd(b, 2, "123456789012345678901234567890", &why));
  PX_delete(doc);
}

TEST(PxFormat, DayNumbersStartAtYearOne) {
  EXPECT_EQ(DayNumber({1, 1, 1}), 1);
  EXPECT_EQ(DayNumber({2024, 2, 29}), 738945);  // as pxlib's calendar gives it
  EXPECT_EQ(DayNumber({2024, 2, 29}), PX_GregorianToSdn(2024, 2, 29) - 1721425);
  for (Date d : {Date{1, 1, 1}, Date{1900, 3, 1}, Date{2000, 2, 29}, Date{9999, 12, 31}}) {
    EXPECT_EQ(DateOfDay(DayNumber(d)), d);
  }
  EXPECT_FALSE(IsValidDate({2023, 2, 29}));
  EXPECT_FALSE(IsValidDate({0, 1, 1}));
  EXPECT_FALSE(IsValidDate({10000, 1, 1}));
  EXPECT_TRUE(IsValidDate({2000, 2, 29}));
}

class MbFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/px_mb_XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    unlink(tmpl);
  }
  void TearDown() override { close(fd_); }
  std::vector<uint8_t> Bytes() {
    off_t n = lseek(fd_, 0, SEEK_END);
    std::vector<uint8_t> b(static_cast<size_t>(n));
    EXPECT_EQ(pread(fd_, b.data(), b.size(), 0), n);
    return b;
  }
  int fd_ = -1;
};

TEST_F(MbFile, LayoutOfHeaderSubAllocatedAndOwnBlocks) {
  MbWriter w(fd_, "t.db");
  const int width = 15;  // leader 5
  uint8_t inl[width], small1[width], small2[width], big[width], blank[width];
  w.Store(inl, width, "abc");
  w.Store(small1, width, std::string(40, 'x'));
  w.Store(small2, width, std::string(17, 'y'));
  std::string big_value(5000, 'z');
  big_value[4999] = 'E';
  w.Store(big, width, big_value);
  w.Store(blank, width, "");
  w.Finish();
  std::vector<uint8_t> f = Bytes();
  ASSERT_EQ(f.size(), 4096u * 4) << "header, one sub-allocated block, a two-unit blob";
  // Header block.
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(GetLe16(&f[1]), 1);
  EXPECT_EQ(GetLe16(&f[11]), 4096);
  EXPECT_EQ(f[16], 16);
  EXPECT_EQ(GetLe16(&f[17]), 64);
  EXPECT_EQ(GetLe16(&f[19]), 2048);
  // In-leader value: no reference to the file.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inl), 3), "abc");
  EXPECT_EQ(GetBlobRef(inl, width).offset, 0u);
  EXPECT_EQ(GetBlobRef(inl, width).length, 3u);
  // Sub-allocated block at 4096 with two slots.
  BlobRef r1 = GetBlobRef(small1, width), r2 = GetBlobRef(small2, width);
  EXPECT_EQ(r1.offset, 4096u);
  EXPECT_EQ(r2.offset, 4096u + 1);
  EXPECT_EQ(r1.length, 40u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small1), 5), "xxxxx") << "leader holds the start";
  const uint8_t* b = &f[4096];
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[12], 0x150 / 16);          // slot 0: data offset / 16
  EXPECT_EQ(b[13], 3);                   // 40 bytes = 3 chunks
  EXPECT_EQ(GetLe16(b + 14), r1.mod);
  EXPECT_EQ(b[16], 40 % 16);
  EXPECT_EQ(b[17], 0x150 / 16 + 3);      // slot 1 follows slot 0's chunks
  EXPECT_EQ(b[0x150], 'x');
  // A blob of its own from 8192, two units long.
  BlobRef rb = GetBlobRef(big, width);
  EXPECT_EQ(rb.offset, 8192u | 0xFF);
  EXPECT_EQ(f[8192], 2);
  EXPECT_EQ(GetLe16(&f[8193]), 2);
  EXPECT_EQ(GetLe32(&f[8195]), 5000u);
  EXPECT_EQ(f[8192 + 9], 'z');
  EXPECT_EQ(GetLe16(&f[3]), rb.mod) << "header keeps the last modification number";
  EXPECT_TRUE(std::all_of(blank, blank + width, [](uint8_t c) { return c == 0; }));

  MbReader r(fd_, "t.mb", "t.db");
  EXPECT_EQ(r.Read(inl, width), "abc");
  EXPECT_EQ(r.Read(small1, width), std::string(40, 'x'));
  EXPECT_EQ(r.Read(small2, width), std::string(17, 'y'));
  EXPECT_EQ(r.Read(big, width), big_value);
  EXPECT_EQ(r.Read(blank, width), "");
}

TEST_F(MbFile, ManySmallValuesFillBlocksAndReadBack) {
  MbWriter w(fd_, "t.db");
  const int width = 11;
  std::vector<std::vector<uint8_t>> fields;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> field(width);
    w.Store(field.data(), width, std::string(static_cast<size_t>(2 + i * 10), static_cast<char>('a' + i % 26)));
    fields.push_back(field);
  }
  w.Finish();
  MbReader r(fd_, "t.mb", "t.db");
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(r.Read(fields[i].data(), width),
              std::string(static_cast<size_t>(2 + i * 10), static_cast<char>('a' + i % 26)));
  }
}

TEST_F(MbFile, DamagedReferencesAreBadFileErrors) {
  MbWriter w(fd_, "t.db");
  const int width = 10;
  uint8_t field[width];
  w.Store(field, width, std::string(100, 'q'));
  w.Finish();
  MbReader r(fd_, "t.mb", "t.db");
  struct Case {
    uint32_t offset, length;
  } cases[] = {{4096 + 5, 100}, {4096, 5000}, {40960, 100}, {4096 | 0xFF, 100}, {0, 50}};
  for (const Case& c : cases) {
    uint8_t bad[width] = {};
    PutBlobRef(bad, width, BlobRef{c.offset, c.length, 1});
    try {
      r.Read(bad, width);
      ADD_FAILURE() << "offset " << c.offset;
    } catch (const TableError& e) {
      EXPECT_EQ(e.code(), kErrBadFile) << e.what();
    }
  }
  MbReader none(-1, "t.mb", "t.db");
  EXPECT_THROW(none.Read(field, width), TableError);
}

}  // namespace
}  // namespace engine::paradox
