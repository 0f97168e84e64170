// Allocation failure on demand for the test programs that link tv_failing_new
// (tests/support/failing_new.cpp): that object replaces the global operator new and delete of
// the program, and every operator new (plain, array, aligned, nothrow) first asks the refusal
// hook whether this allocation is to fail; a refused one answers nullptr, or throws
// std::bad_alloc where the form throws. Blocks come from malloc and go back with free. Which
// allocations to refuse (the n-th one, all from the n-th on, only on one thread) is the test's
// policy, the hook.
//
//   tv::test::ScopedAllocationRefusal refusal(MyPolicy);  // bool MyPolicy() noexcept
#pragma once

namespace tv::test {

using AllocationRefusal = bool (*)() noexcept;

// Sets the hook (null: nothing is refused) and answers the one before.
AllocationRefusal SetAllocationRefusal(AllocationRefusal refuse) noexcept;

// Sets the hook for a scope; the one before comes back at its end.
class ScopedAllocationRefusal {
 public:
  explicit ScopedAllocationRefusal(AllocationRefusal refuse) noexcept : previous_(SetAllocationRefusal(refuse)) {}
  ~ScopedAllocationRefusal() { SetAllocationRefusal(previous_); }
  ScopedAllocationRefusal(const ScopedAllocationRefusal&) = delete;
  ScopedAllocationRefusal& operator=(const ScopedAllocationRefusal&) = delete;

 private:
  AllocationRefusal previous_;
};

}  // namespace tv::test
