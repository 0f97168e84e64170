// The module tests' surroundings: the error log goes to a private data folder, and its retries
// of a busy log don't sleep (a seam default, applied after the reset around every test).
#include <gtest/gtest.h>

#include <memory>

#include "errlog/test_hook.h"
#include "env.h"
#include "seam_reset.h"
#include "temp_dir.h"
#include "tv/seams/kernel.h"

namespace {

class ModuleTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<tv::test::TempDir>("tv-module-data");
    data_ = std::make_unique<tv::test::ScopedEnv>("XDG_DATA_HOME", dir_->path());
    tv::testing::ResetErrLog();
  }
  void TearDown() override {
    data_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<tv::test::TempDir> dir_;
  std::unique_ptr<tv::test::ScopedEnv> data_;
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ModuleTestEnvironment);
const bool g_logRetriesDoNotSleep = tv::test::AddSeamDefault([] { tv::seams::kernel().sleep = [](DWORD) {}; });

}  // namespace
