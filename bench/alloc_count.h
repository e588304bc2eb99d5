// A replaced global allocator that counts the allocations of the calling thread, for the
// benchmarks and tests that check a loop allocates nothing. Include it from exactly one source
// file of an executable. Allocations made while `paused` is set are not counted.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_count {

inline thread_local long long allocations = 0;
inline thread_local bool paused = false;

inline void note() {
  if (!paused) ++allocations;
}

inline void* take(std::size_t n) {
  note();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace alloc_count

void* operator new(std::size_t n) { return alloc_count::take(n); }
void* operator new[](std::size_t n) { return alloc_count::take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  alloc_count::note();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  alloc_count::note();
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
