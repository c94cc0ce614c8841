// Counts the bytes that the program holds through operator new, for the
// memory test and the benchmark of the body encoding. Linking
// seriated_alloc_probe.cpp into a program replaces its operator new and
// delete (those of the shared libraries it loads included).
#pragma once

#include <cstddef>

namespace kel::test {

// Bytes held now, and the most held since the last ResetAllocationPeak.
std::size_t AllocatedNow();
std::size_t AllocationPeak();
void ResetAllocationPeak();

}  // namespace kel::test
