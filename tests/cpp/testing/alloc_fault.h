#pragma once
// Allocation failure on demand, for tests of exception safety. The test binary
// replaces the global operator new/delete (alloc_fault.cc); while a FailNthAllocation
// guard is alive, the nth allocation through operator new on the guard's thread
// throws std::bad_alloc. Other threads are never affected.

#include <cstdint>

namespace ruzorira::testing {

class FailNthAllocation {
 public:
  // n >= 1: the nth allocation from now on fails (once).
  explicit FailNthAllocation(uint64_t n);
  ~FailNthAllocation();
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;

  // Whether the failure happened.
  bool fired() const;
};

}  // namespace ruzorira::testing
