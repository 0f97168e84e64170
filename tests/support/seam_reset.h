// Every test program starts from the platform's real behaviour: its main (test_main.cpp) resets
// every seam switchboard (tv::seams::ResetAll) before each test starts and after it ends, so a
// test or fixture sets only the seams it is about and leaves nothing behind for the next test.
//
// A program whose every test wants a seam set the same way (the module's tests: log retries that
// do not sleep) registers that once; it is applied after each reset, before the test's fixture
// is made:
//
//   const bool registered = tv::test::AddSeamDefault([] { tv::seams::kernel().sleep = [](DWORD) {}; });
#pragma once
#include <functional>

namespace tv::test {

// Adds a step run after every reset; call before the tests run (at static initialisation or
// from a global test environment). Answers true, for use in a static initialiser.
bool AddSeamDefault(std::function<void()> apply);

// Resets every switchboard and applies the program's defaults (what runs around each test).
void ResetSeams();

}  // namespace tv::test
