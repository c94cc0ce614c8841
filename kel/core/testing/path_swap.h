// Test helper: a folder swapped for a link at one moment of a path walk.
//
// Installed as the walk's step hook (kel::SetPathStepHookForTest),
// SwapBeforePart renames `from` away (to `from` + "_away") and puts a link
// to `target` in its place just before `part` is first looked up, so that a
// test lands the swap at that moment instead of racing for it. One swap at
// a time in a process; the hook runs on the thread that walks, so the test
// arms it before the walk starts and reads it after the walk has ended.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "kel/core/path/path.h"

namespace kel::testing {

struct PathSwap {
  std::string part, from, target;
  bool done = false;    // the moment came
  bool failed = false;  // and the rename or the link failed
};

inline PathSwap& ArmedPathSwap() {
  static PathSwap swap;
  return swap;
}

inline int SwapBeforePart(PathStep step, const std::string&, const std::string& part) {
  PathSwap& swap = ArmedPathSwap();
  if (step != PathStep::kLookUp || swap.done || part != swap.part) return 0;
  swap.done = true;
  swap.failed = std::rename(swap.from.c_str(), (swap.from + "_away").c_str()) != 0 ||
                ::symlink(swap.target.c_str(), swap.from.c_str()) != 0;
  return 0;
}

// Arms the swap and installs the hook; SetPathStepHookForTest(nullptr)
// removes it.
inline void ArmPathSwap(const std::string& part, const std::string& from, const std::string& target) {
  ArmedPathSwap() = PathSwap{part, from, target};
  SetPathStepHookForTest(SwapBeforePart);
}

}  // namespace kel::testing
