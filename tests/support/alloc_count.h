// A replaced global allocator that counts the allocations of the calling thread and notes the
// largest one, for the benchmarks and tests that check a loop allocates nothing or that no
// input turns into a huge buffer. Include it from exactly one source file of an executable.
// Allocations made while `paused` is set are not counted.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_count {

inline thread_local long long allocations = 0;
inline thread_local std::size_t largest = 0;
inline thread_local bool paused = false;

inline void note(std::size_t n) {
  if (paused) return;
  ++allocations;
  if (n > largest) largest = n;
}

inline void* take(std::size_t n) {
  note(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

inline void* take_nothrow(std::size_t n) noexcept {
  note(n);
  return std::malloc(n ? n : 1);
}

}  // namespace alloc_count

// Out of line, or GCC pairs the library's inlined free() with these by name and reports a
// mismatch.
__attribute__((noinline)) void* operator new(std::size_t n) { return alloc_count::take(n); }
__attribute__((noinline)) void* operator new[](std::size_t n) { return alloc_count::take(n); }
// The library's temporary buffers (std::stable_sort) come from the non-throwing form; it must
// hand out memory the replaced delete can free.
__attribute__((noinline)) void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return alloc_count::take_nothrow(n);
}
__attribute__((noinline)) void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return alloc_count::take_nothrow(n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
