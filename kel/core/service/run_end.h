// How a service run ended, as the server's command line and the control
// agent tell it after a start or a stop that they asked for.
//
// The server writes the error that ended its run into its restart file; a
// write can fail (a full disk, a file that may not be changed), and the file
// then still holds the text of an earlier run. So the text counts only when
// the file was written after the request: the one who asks notes the file's
// stamp before asking, and compares it with the stamp of the file whose text
// it reads afterwards. A stop that ended with exit code 0 ended well,
// whatever the file holds. Both controllers decide with JudgeRunEnd, so
// they never disagree; each says in its own way what it found.
//
// Pure functions: no I/O, no state, safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace kel {

// One version of a file told from another: a file replaced by a rename has
// another inode, one written in place another modification time.
struct sTFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // since 1970
  bool operator==(const sTFileStamp&) const = default;
};

sTFileStamp FileStampOf(const struct stat& info);

enum class eTServiceRequest { kStart, kStop };

enum class eTRunEnd {
  kStopped,   // a stop that ended well: nothing to report
  kReason,    // the restart file's text is the reason this run ended
  kNoReason,  // the file holds no reason of this run: not written since
              // the request, not readable, or written without a text
};

struct sTRunEndFacts {
  eTServiceRequest request = eTServiceRequest::kStart;
  // The service's Win32 exit code once it had stopped; -1 when unknown.
  long exit_code = -1;
  // The restart file before the request, and the one whose text was read
  // after it; none where there was no file (or it could not be read).
  std::optional<sTFileStamp> before;
  std::optional<sTFileStamp> after;
  bool has_text = false;  // its [last_err] "run" is not empty
};

eTRunEnd JudgeRunEnd(const sTRunEndFacts& facts);

}  // namespace kel
