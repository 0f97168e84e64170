// The corpus end to end: the trelvane tool against an independent reader (check_corpus.py,
// olefile and libgsf) over every .msg of the shared corpus.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome RunChecker(const std::string& mode) {
  std::string cmd = std::string("'") + TV_PYTHON3 + "' '" + TV_SOURCE_DIR + "/tests/corpus/check_corpus.py' --trelvane '" +
                    TV_TRELVANE_EXE + "' --corpus '" + TV_CORPUS_DIR + "' " + mode + " 2>&1";
  Outcome o;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return o;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.output.append(buf.data(), n);
  int rc = pclose(p);
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return o;
}

void SkipWithoutCorpus() {
  if (!std::filesystem::is_directory(TV_CORPUS_DIR)) GTEST_SKIP() << "corpus folder " << TV_CORPUS_DIR << " is absent";
  if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
}

TEST(TrelvaneCorpus, GetAnswersEveryFileLikeTheIndependentReader) {
  SkipWithoutCorpus();
  if (IsSkipped()) return;
  Outcome o = RunChecker("get");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("get: "), std::string::npos) << o.output;
}

TEST(TrelvaneCorpus, SetChangesOnlyTheWrittenProperties) {
  SkipWithoutCorpus();
  if (IsSkipped()) return;
  Outcome o = RunChecker("set");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("set: "), std::string::npos) << o.output;
}

}  // namespace
