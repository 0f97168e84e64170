// The main of every test program: GoogleTest with one listener that resets every seam before and
// after each test (seam_reset.h).
#include <gtest/gtest.h>

#include <vector>

#include "cfb_check.h"
#include "seam_reset.h"
#include "tv/seams/all.h"

namespace tv::test {
namespace {

std::vector<std::function<void()>>& Defaults() {
  static std::vector<std::function<void()>> defaults;
  return defaults;
}

// OnTestStart runs before the fixture is made and OnTestEnd after it is gone, so the fixture's
// constructor, SetUp, TearDown and destructor all see the seams as the test left them.
class SeamResetListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ResetSeams(); }
  void OnTestEnd(const ::testing::TestInfo&) override { ResetSeams(); }
};

}  // namespace

bool AddSeamDefault(std::function<void()> apply) {
  Defaults().push_back(std::move(apply));
  return true;
}

void ResetSeams() {
  tv::seams::ResetAll();
  for (const auto& apply : Defaults()) apply();
}

}  // namespace tv::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new tv::test::SeamResetListener);
  tv::test::CheckEveryPublishedFile();  // every commit of every test leaves a consistent allocation
  return RUN_ALL_TESTS();
}
