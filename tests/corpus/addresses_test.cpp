// The addresses `trelvane recipients` reports for every message of the shared corpus, against an
// independent reading of the stored properties and of the transport headers (check_addresses.py).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

TEST(CorpusAddresses, RecipientsSendersAndTheirSmtpAddressesAgreeWithTheIndependentReader) {
  if (!std::filesystem::is_directory(TV_CORPUS_DIR)) GTEST_SKIP() << "corpus folder " << TV_CORPUS_DIR << " is absent";
  if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
  const std::string cmd = std::string("'") + TV_PYTHON3 + "' '" + TV_SOURCE_DIR +
                          "/tests/corpus/check_addresses.py' --trelvane '" + TV_TRELVANE_EXE + "' --corpus '" +
                          TV_CORPUS_DIR + "' 2>&1";
  std::string output;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
  const int rc = pclose(p);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << output;
  EXPECT_NE(output.find("addresses: "), std::string::npos) << output;
}

}  // namespace
