// The one rule for the end of a service run; see run_end.h.
#include "kel/core/service/run_end.h"

namespace kel {

sTFileStamp FileStampOf(const struct stat& info) {
  sTFileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return stamp;
}

eTRunEnd JudgeRunEnd(const sTRunEndFacts& facts) {
  if (facts.request == eTServiceRequest::kStop && facts.exit_code == 0) return eTRunEnd::kStopped;
  const bool written_since = facts.after.has_value() && facts.after != facts.before;
  return written_since && facts.has_text ? eTRunEnd::kReason : eTRunEnd::kNoReason;
}

}  // namespace kel
