// Host information and the heap check.
#include "server/app/host_info.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "localization/test_files.h"

namespace {

TEST(HostInfo, RunModeVersionAndConfig) {
  vox_test::TempFolder dir;
  tarn::SetAppFolder(dir.wpath());
  const tarn::xTConfig config;
  // The configuration has already read its settings from the temporary folder, so the folder is
  // unset again right away.
  tarn::SetAppFolder(L"");
  const struct {
    int mode;
    std::wstring text;
  } modes[] = {{0, tarn::LocalizedText("mode_console")}, {1, tarn::LocalizedText("mode_service")}, {2, L"?"}};
  for (const auto& m : modes) {
    tarn::xTInfo info(m.mode, config);
    EXPECT_EQ(info.GetRunMode(), m.text);
    EXPECT_EQ(info.GetVersionInfo(), L"");
    EXPECT_EQ(&info.GetConfig(), &config);
  }
  tarn::xTInfo info(0, config);
  // Reads race the store below; every read must be either empty or the full text.
  std::thread reader([&info] {
    for (int i = 0; i < 1000; ++i) {
      const std::wstring v = info.GetVersionInfo();
      EXPECT_TRUE(v.empty() || v == L"BDE 1.0  01.01.2001");
    }
  });
  info.SetVersionInfo(L"BDE 1.0  01.01.2001");
  reader.join();
  EXPECT_EQ(info.GetVersionInfo(), L"BDE 1.0  01.01.2001");
}

// `CheckHeap` has an empty body here, so it can never throw.
TEST(HeapCheck, SoundHeapPasses) { EXPECT_NO_THROW(tarn::CheckHeap()); }

}  // namespace
