// Replays the fuzz targets over their seeds in the ordinary build (and under the sanitizers in
// build-asan): the seeds the project's own writers make, the committed seeds and every input a
// fuzzing run found (fuzz/seeds/<target>/). A crash, a sanitizer report or a failed check inside
// a target ends its replay with a signal or a non-zero exit.
#include <gtest/gtest.h>

#include "harness.h"

namespace hardening {
namespace {

class FuzzReplay : public testing::TestWithParam<const char*> {};

TEST_P(FuzzReplay, SeedsAndRegressionInputsRunClean) {
  const std::string target = GetParam();
  fs::path replay = fs::path(TV_BINARY_DIR) / "fuzz" / ("fuzz_replay_" + target);
  fs::path writer = fs::path(TV_BINARY_DIR) / "fuzz" / "fuzz_make_seeds";
  if (!fs::exists(replay)) GTEST_SKIP() << replay << " is not built in this configuration";
  ASSERT_TRUE(fs::exists(writer));
  TempDir dir;
  ChildOptions make;
  make.argv = {writer.string(), (dir / "seeds").string()};
  make.env = IsolatedEnv(dir.path());
  make.timeoutMs = 30000 * SlowdownFactor();
  ChildResult made = RunChild(make);
  ASSERT_EQ(0, made.exitCode) << made.Describe();

  ChildOptions run;
  run.argv = {replay.string(), (dir / "seeds" / target).string()};
  fs::path committed = fs::path(TV_SOURCE_DIR) / "fuzz" / "seeds" / target;
  if (fs::is_directory(committed)) run.argv.push_back(committed.string());
  run.env = IsolatedEnv(dir.path());
  run.env.push_back({"TV_FUZZ_SCRATCH", dir.path()});
  run.timeoutMs = 50000;
  ChildResult r = RunChild(run);
  EXPECT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(0, r.signal) << r.Describe();
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("replayed ")) << r.out;
  std::printf("[ hardening ] fuzz_%s: %s", target.c_str(), r.out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::Values("cfb", "msg", "log", "reg", "rtfcp", "rtfex"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace hardening
