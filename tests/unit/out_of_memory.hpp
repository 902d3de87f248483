#pragma once
// Memory that runs out on one thread. A test's injected step calls runOutOfMemory():
// from then on every allocation through operator new on that thread fails with
// std::bad_alloc, as it would when the process has no memory left, until memoryBack()
// is called there. failAfter(n) lets n more allocations through first. Other threads
// allocate as usual.
//
// It replaces the global operator new and delete, so include it in one source file of a
// test executable only.
#include <cstdlib>
#include <new>

namespace zs::test {

// Allocations this thread may still make; below 0: no limit.
inline thread_local long allocationsLeft = -1;

inline void failAfter(long n) { allocationsLeft = n; }
inline void memoryBack() { allocationsLeft = -1; }
// Whether the limit set by failAfter was never reached.
inline bool memoryLeft() { return allocationsLeft != 0; }

[[noreturn]] inline void runOutOfMemory() {
    allocationsLeft = 0;
    throw std::bad_alloc();
}

// Takes one allocation from what is left; false when nothing is.
inline bool mayAllocate() {
    if (allocationsLeft == 0) return false;
    if (allocationsLeft > 0) --allocationsLeft;
    return true;
}

}  // namespace zs::test

// Not inlined, so that the compiler sees the pair new/delete at each call and not the
// malloc/free inside.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (!zs::test::mayAllocate()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return zs::test::mayAllocate() ? std::malloc(n ? n : 1) : nullptr;
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return zs::test::mayAllocate() ? std::malloc(n ? n : 1) : nullptr;
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
