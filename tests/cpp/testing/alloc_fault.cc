#include "testing/alloc_fault.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations left before the failing one on this thread; 0 = not armed.
thread_local uint64_t t_countdown = 0;
thread_local bool t_fired = false;

void* allocate(std::size_t size) {
  if (t_countdown != 0 && --t_countdown == 0) {
    t_fired = true;
    throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

}  // namespace

namespace ruzorira::testing {

FailNthAllocation::FailNthAllocation(uint64_t n) {
  t_fired = false;
  t_countdown = n;
}
FailNthAllocation::~FailNthAllocation() { t_countdown = 0; }
bool FailNthAllocation::fired() const { return t_fired; }

}  // namespace ruzorira::testing

// The plain forms (the nothrow forms follow below); the aligned forms keep their own
// pair.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too: a sanitizer's runtime would otherwise supply its own, whose
// blocks then reach the free() above (std::stable_sort's buffer takes this road).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
