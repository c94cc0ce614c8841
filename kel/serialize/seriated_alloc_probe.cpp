// A size header in front of every block lets delete subtract what new
// added; malloc keeps the alignment that operator new promises.
#include "kel/serialize/seriated_alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// A header one max_align_t wide keeps block + kHeader as aligned as malloc's block, and it has
// room for the size_t written at its start.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<std::size_t> g_now{0};
std::atomic<std::size_t> g_peak{0};

void* Allocate(std::size_t n) {
  void* block = std::malloc(n + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = n;
  // now is the running total after this add.
  const std::size_t now = g_now.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // Raises the peak only while now exceeds it. A failed compare_exchange_weak reloads peak, so the
  // loop also ends when another thread has already stored a higher value.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void Release(void* p) {
  // Deleting a null pointer does nothing, as the language requires; there is no header to read.
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  g_now.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

namespace kel::test {

std::size_t AllocatedNow() { return g_now.load(); }
std::size_t AllocationPeak() { return g_peak.load(); }
// Starts the next peak from the bytes held now, so a later AllocationPeak minus the AllocatedNow
// taken here gives what a measured step added at most.
void ResetAllocationPeak() { g_peak.store(g_now.load()); }

}  // namespace kel::test

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    // The nothrow forms turn the bad_alloc from Allocate into a null result.
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The sized forms ignore the size passed in and subtract the one kept in the header.
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
