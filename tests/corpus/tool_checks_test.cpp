// Tool commands over every message of the shared corpus, each checked by a script of its own:
// the addresses `trelvane recipients` reports against an independent reading of the stored
// properties and the transport headers (check_addresses.py), and `get --read-only` on the
// read-only files in place against `get` on writable copies (check_read_only.py).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "child.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome RunScript(const char* script) {
  const std::string cmd = std::string("'") + TV_PYTHON3 + "' '" + TV_SOURCE_DIR + "/tests/corpus/" + script +
                          "' --trelvane '" + TV_TRELVANE_EXE + "' --corpus '" + TV_CORPUS_DIR + "' 2>&1";
  Outcome o;
  const tv::test::ChildResult r = tv::test::RunShell(cmd);
  o.output = r.out;
  o.status = r.Status();
  return o;
}

class CorpusTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::is_directory(TV_CORPUS_DIR)) GTEST_SKIP() << "corpus folder " << TV_CORPUS_DIR << " is absent";
    if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
  }
};

TEST_F(CorpusTools, RecipientsSendersAndTheirSmtpAddressesAgreeWithTheIndependentReader) {
  Outcome o = RunScript("check_addresses.py");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("addresses: "), std::string::npos) << o.output;
}

TEST_F(CorpusTools, GetReadOnlyAnswersAsAWritableCopyAndLeavesTheOriginals) {
  Outcome o = RunScript("check_read_only.py");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("read-only: "), std::string::npos) << o.output;
}

}  // namespace
