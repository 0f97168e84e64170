// The corpus end to end: the trelvane tool against an independent reader (check_corpus.py,
// olefile and libgsf) over every .msg of the shared corpus.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <ostream>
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

Outcome RunChecker(const std::string& mode, int shard, int shards) {
  std::string cmd = std::string("'") + TV_PYTHON3 + "' '" + TV_SOURCE_DIR + "/tests/corpus/check_corpus.py' --trelvane '" +
                    TV_TRELVANE_EXE + "' --corpus '" + TV_CORPUS_DIR + "' --shard " + std::to_string(shard) + "/" +
                    std::to_string(shards) + " " + mode + " 2>&1";
  Outcome o;
  const tv::test::ChildResult r = tv::test::RunShell(cmd);
  o.output = r.out;
  o.status = r.Status();
  return o;
}

void SkipWithoutCorpus() {
  if (!std::filesystem::is_directory(TV_CORPUS_DIR)) GTEST_SKIP() << "corpus folder " << TV_CORPUS_DIR << " is absent";
  if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
}

// Each case checks one share of the files, so that no single case runs long.
struct Share {
  const char* mode;
  int shard, shards;
};

void PrintTo(const Share& s, std::ostream* os) { *os << s.mode << " " << s.shard << "/" << s.shards; }

class TrelvaneCorpus : public ::testing::TestWithParam<Share> {};

// get: every file answers like the independent reader, or fails clearly when damaged.
// set: the written properties change and everything else stays as it was.
TEST_P(TrelvaneCorpus, AnswersLikeTheIndependentReader) {
  SkipWithoutCorpus();
  if (IsSkipped()) return;
  const Share& s = GetParam();
  Outcome o = RunChecker(s.mode, s.shard, s.shards);
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find(std::string(s.mode) + ": "), std::string::npos) << o.output;
}

INSTANTIATE_TEST_SUITE_P(Shares, TrelvaneCorpus,
                         ::testing::Values(Share{"get", 0, 2}, Share{"get", 1, 2}, Share{"set", 0, 3},
                                           Share{"set", 1, 3}, Share{"set", 2, 3}),
                         [](const ::testing::TestParamInfo<Share>& info) {
                           return std::string(info.param.mode) + std::to_string(info.param.shard);
                         });

}  // namespace
