// Compact result rows: every kind of value reads back as it was stored, in
// rows that span several blocks and with texts longer than a block.
#include "engine/src/sql/result_set.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(ResultRows, ValuesReadBackAcrossBlocks) {
  ResultRows rows;
  rows.Reset(3);
  const std::vector<Value> kinds = {std::monostate{}, true,  int64_t{-5}, 2.5, std::string("текст"), Blob{"\x01\x00\x02"},
                                    Date{2024, 2, 29}, TimeOfDay{45296789}, Timestamp{{1, 1, 1}, 86399999}};
  // 24 bytes a row: far more rows than one block holds.
  constexpr size_t kRows = 120000;
  for (size_t r = 0; r < kRows; ++r) {
    ASSERT_EQ(rows.AddRow(), r);
    rows.Set(r, 0, kinds[r % kinds.size()]);
    rows.SetInt(r, 1, static_cast<int64_t>(r));
    rows.SetBytes(r, 2, ResultRows::kText, "row " + std::to_string(r));
  }
  const std::string big(3 << 20, 'x');
  rows.SetBytes(kRows - 1, 2, ResultRows::kBlob, big);
  ASSERT_EQ(rows.size(), kRows);
  for (size_t r = 0; r < kRows; ++r) {
    ASSERT_EQ(rows.Get(r, 0), kinds[r % kinds.size()]) << r;
    ASSERT_EQ(rows.Int(r, 1), static_cast<int64_t>(r));
    if (r + 1 < kRows) {
      ASSERT_EQ(rows.Bytes(r, 2), "row " + std::to_string(r));
    }
  }
  EXPECT_EQ(rows.kind(kRows - 1, 2), ResultRows::kBlob);
  EXPECT_EQ(rows.Bytes(kRows - 1, 2), big);
  // A new row is blank in every cell, whatever the block held before.
  rows.Reset(2);
  rows.AddRow();
  EXPECT_TRUE(rows.IsNull(0, 0));
  EXPECT_TRUE(rows.IsNull(0, 1));
}

}  // namespace
}  // namespace engine
