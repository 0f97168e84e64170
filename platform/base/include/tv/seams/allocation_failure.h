// The one allocation-failure hook of the platform's test switchboards. Every service whose
// allocator a test can make fail (the COM task allocator, the BSTR allocator, the MAPI buffer
// allocator) holds one of these in its switchboard (tv/seams/<service>.h) and asks Refuse()
// once for every allocation it is about to make.
//
//   tv::seams::com().allocationFailure.FailNth(3);  // the third allocation from now fails
//   tv::seams::com().allocationFailure.FailEvery();  // every allocation from now fails
//   tv::seams::com().allocationFailure.FailEvery(3); // the third from now and all after it
//
// Both count the same way, 1 being the next allocation. FailNth refuses that one allocation
// only; the ones after it succeed again, as after a passing shortage of memory. FailEvery
// refuses until the service's Reset<Service>() or Disarm().
#pragma once

namespace tv::seams {

class AllocationFailure {
 public:
  // Refuses the n-th allocation from now (n >= 1: 1 is the next one), that one only.
  // n <= 0 disarms.
  void FailNth(long n) {
    every_ = false;
    countdown_ = n > 0 ? n : 0;
  }
  // Refuses the n-th allocation from now and every one after it (n < 1 counts as 1).
  void FailEvery(long n = 1) {
    every_ = true;
    countdown_ = n > 1 ? n : 1;
  }
  void Disarm() { FailNth(0); }

  // Asked by the allocator once per allocation: counts it and answers whether to refuse it.
  bool Refuse() {
    if (countdown_ == 0) return false;  // disarmed, or past the one refused by FailNth
    if (--countdown_ > 0) return false;
    if (every_) countdown_ = 1;  // and the next one too
    return true;
  }

 private:
  long countdown_ = 0;  // allocations until the (first) refused one, that one included; 0: none
  bool every_ = false;  // the refused one's successors are refused too
};

}  // namespace tv::seams
