// What a decoded body costs: the store holds each small record in its item
// and any other once plus one pointer, so no legal body, however it is made,
// takes more than a small multiple of its own size (a body of tiny items used
// to cost 10-25 times, one of bools 5 times).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/serialize/seriated_alloc_probe.h"
#include "kel/serialize/seriated_buff.h"
#include "kel/serialize/seriated_test_util.h"

namespace kel {
namespace {

std::vector<char> Repeated(const std::string& record_hex, std::size_t body_size) {
  const std::vector<char> record = test::Hex(record_hex);
  std::vector<char> body;
  body.reserve(body_size);
  while (body.size() + record.size() <= body_size) body.insert(body.end(), record.begin(), record.end());
  return body;
}

TEST(SeriatedMemory, DecodedBodyCostsASmallMultipleOfItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator counts blocks its own way";
#endif
  struct Case {
    const char* name;
    const char* record;
    double most;  // bytes held per body byte
  } cases[] = {
      {"empty arrays", "21 00 00 00 00", 3.0},
      {"bools", "01 01", 4.001},  // an item each, and the buffer's own few bytes
      {"int32 values", "07 01 02 03 04", 3.0},
      {"int64 values", "09 01 02 03 04 05 06 07 08", 2.2},
      {"short strings", "16 03 00 00 00 61 62 63", 2.3},
      {"short wide strings", "0F 01 00 00 00 41 00", 3.5},
      {"small arrays", "27 02 00 00 00 01 00 00 00 02 00 00 00", 1.8},
  };
  constexpr std::size_t kBody = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> body = Repeated(c.record, kBody);
    const std::size_t before = test::AllocatedNow();
    test::ResetAllocationPeak();
    {
      xTSeriatedBuff b(body);
      ASSERT_GT(b.size(), 0u);
    }
    const double per_byte = static_cast<double>(test::AllocationPeak() - before) / body.size();
    EXPECT_LE(per_byte, c.most);
    EXPECT_EQ(test::AllocatedNow(), before);
  }
}

// Appending many small bodies one by one stays as cheap as one large body.
TEST(SeriatedMemory, ManyAppendsShareTheStore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator counts blocks its own way";
#endif
  const std::vector<char> small = Repeated("07 01 02 03 04", 50);
  const std::size_t before = test::AllocatedNow();
  test::ResetAllocationPeak();
  {
    xTSeriatedBuff b;
    for (int i = 0; i < 20000; ++i) b.AppendSeriatedData(small);
    ASSERT_EQ(b.size(), 200000u);
  }
  const double per_byte = static_cast<double>(test::AllocationPeak() - before) / (small.size() * 20000);
  EXPECT_LE(per_byte, 6.0);
}

}  // namespace
}  // namespace kel
