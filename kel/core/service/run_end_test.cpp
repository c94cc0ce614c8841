#include "kel/core/service/run_end.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using kel::eTRunEnd;
using kel::eTServiceRequest;
using kel::sTFileStamp;

TEST(RunEnd, TheFilesTextCountsOnlyWhenWrittenAfterTheRequest) {
  const sTFileStamp old{8, 100, 1000};
  const sTFileStamp replaced{8, 101, 1000};         // renamed over it, same time stamp
  const sTFileStamp written_in_place{8, 100, 2000};
  const sTFileStamp other_device{9, 100, 1000};
  const auto start = eTServiceRequest::kStart;
  const auto stop = eTServiceRequest::kStop;
  struct Case {
    const char* what;
    kel::sTRunEndFacts facts;
    eTRunEnd want;
  };
  const Case cases[] = {
      {"failed start, a new file", {start, 1066, std::nullopt, old, true}, eTRunEnd::kReason},
      {"failed start, replaced", {start, 1066, old, replaced, true}, eTRunEnd::kReason},
      {"failed start, written in place", {start, 1066, old, written_in_place, true}, eTRunEnd::kReason},
      {"failed start, another device", {start, 1066, old, other_device, true}, eTRunEnd::kReason},
      {"failed start, file unchanged", {start, 1066, old, old, true}, eTRunEnd::kNoReason},
      {"failed start, written empty", {start, 1066, old, replaced, false}, eTRunEnd::kNoReason},
      {"failed start, file unreadable", {start, 1066, old, std::nullopt, false}, eTRunEnd::kNoReason},
      {"failed start, no file ever", {start, 1066, std::nullopt, std::nullopt, false}, eTRunEnd::kNoReason},
      {"killed start, old text", {start, 1067, old, old, true}, eTRunEnd::kNoReason},
      {"start ended with 0, old text", {start, 0, old, old, true}, eTRunEnd::kNoReason},
      {"clean stop, old text", {stop, 0, old, old, true}, eTRunEnd::kStopped},
      {"clean stop, a new text", {stop, 0, old, replaced, true}, eTRunEnd::kStopped},
      {"killed stop, old text", {stop, 1067, old, old, true}, eTRunEnd::kNoReason},
      {"failed stop, a new text", {stop, 1066, old, replaced, true}, eTRunEnd::kReason},
      {"stop, exit code unknown, old text", {stop, -1, old, old, true}, eTRunEnd::kNoReason},
  };
  for (const Case& c : cases) EXPECT_EQ(kel::JudgeRunEnd(c.facts), c.want) << c.what;
}

TEST(RunEnd, StampsTellWritesApart) {
  char tmpl[] = "/tmp/kel_run_end_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/a.rst", temp = dir + "/a.rst.new";
  auto stamp = [&] {
    struct stat info;
    EXPECT_EQ(stat(file.c_str(), &info), 0);
    return kel::FileStampOf(info);
  };
  std::ofstream(file) << "one";
  const sTFileStamp first = stamp();
  EXPECT_EQ(stamp(), first);
  // The next write follows at once, as a fast service's would: replaced by
  // a rename, the file is told apart by its inode even within one tick of
  // the clock.
  std::ofstream(temp) << "two";
  ASSERT_EQ(std::rename(temp.c_str(), file.c_str()), 0);
  EXPECT_NE(stamp(), first);
  std::filesystem::remove_all(dir);
}

}  // namespace
