// extract of a message whose embedded messages nest ten thousand levels deep (twenty thousand
// storages): the embedded message is saved whole as a file of its own, and nothing else is left
// in the folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "msg_bytes.h"
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"
#include "tv/com_owners.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

namespace fs = std::filesystem;

// The tool to run: TRELVANE_TEST_TOOL runs another build of it (to see the test fail on an older
// one).
std::string Tool() {
  const char* other = std::getenv("TRELVANE_TEST_TOOL");
  return other && *other ? other : TV_TRELVANE_EXE;
}

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRX = STGM_READ | STGM_SHARE_EXCLUSIVE;

std::u16string Wide(const std::string& s) {
  std::u16string w;
  for (char c : s) w += static_cast<char16_t>(static_cast<unsigned char>(c));
  return w;
}

// The first attachment's storage, and the storage of an attached message in it.
const std::u16string kAttachName = Wide(std::string(tv::msg::format::kAttachmentPrefix) + "00000000");
const std::u16string kEmbeddedName = Wide(tv::test::ValueStreamName(0x3701000D));
const char16_t* const kAttach = kAttachName.c_str();
const char16_t* const kEmbedded = kEmbeddedName.c_str();

tv::ComPtr<IStorage> Sub(IStorage* parent, const char16_t* name) {
  tv::ComPtr<IStorage> s;
  EXPECT_EQ(S_OK, parent->OpenStorage(reinterpret_cast<const WCHAR*>(name), nullptr, kRX, nullptr, 0, s.put()));
  return s;
}

tv::ComPtr<IStorage> Made(IStorage* parent, const char16_t* name) {
  tv::ComPtr<IStorage> s;
  EXPECT_EQ(S_OK, parent->CreateStorage(reinterpret_cast<const WCHAR*>(name), kRWX, 0, 0, s.put()));
  return s;
}

// Copies `from` into `to`, leaving out the element `without` (null: nothing).
void CopyWithout(IStorage* from, IStorage* to, const char16_t* without) {
  WCHAR* names[2] = {const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(without)), nullptr};
  ASSERT_EQ(S_OK, from->CopyTo(0, nullptr, without ? names : nullptr, to));
}

TEST(DeepExtract, AMessageNestedTenThousandLevelsDeepIsSavedWhole) {
  if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
  constexpr int kLevels = 10000;
  tv::test::TempDir scratch("trelvane-deep");
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "data");
  // The parts of each level come from a message the builder writes: the top, an embedded
  // message that holds one more, and the innermost.
  tv::test::MessageSpec top;
  top.props.Utf8AsUnicode(PR_SUBJECT_W, "Top");
  tv::test::MessageSpec& middle = top.EmbedMessage(0);
  middle.props.Utf8AsUnicode(PR_SUBJECT_W, "Level");
  top.attachments.back().props.Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "level.msg");
  tv::test::MessageSpec& leaf = middle.EmbedMessage(0);
  leaf.props.Utf8AsUnicode(PR_SUBJECT_W, "Bottom");
  const std::string parts = (dir / "parts.msg").string();
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile(parts, top));
  const std::string deep = (dir / "deep.msg").string();
  {
    tv::ComPtr<IStorage> from, to;
    ASSERT_EQ(S_OK, StgOpenStorage(reinterpret_cast<const WCHAR*>(Wide(parts).c_str()), nullptr, kRX, nullptr, 0, from.put()));
    ASSERT_EQ(S_OK, StgCreateDocfile(reinterpret_cast<const WCHAR*>(Wide(deep).c_str()), kRWX | STGM_CREATE, 0, to.put()));
    tv::ComPtr<IStorage> attach = Sub(from.get(), kAttach);
    tv::ComPtr<IStorage> mid = Sub(attach.get(), kEmbedded);
    tv::ComPtr<IStorage> midAttach = Sub(mid.get(), kAttach);
    tv::ComPtr<IStorage> bottom = Sub(midAttach.get(), kEmbedded);
    CopyWithout(from.get(), to.get(), kAttach);
    tv::ComPtr<IStorage> cur = to;
    for (int level = 0; level < kLevels; ++level) {
      tv::ComPtr<IStorage> a = Made(cur.get(), kAttach);
      CopyWithout(level == 0 ? attach.get() : midAttach.get(), a.get(), kEmbedded);
      tv::ComPtr<IStorage> m = Made(a.get(), kEmbedded);
      if (level + 1 < kLevels) {
        CopyWithout(mid.get(), m.get(), kAttach);
      } else {
        CopyWithout(bottom.get(), m.get(), nullptr);
      }
      cur = m;
    }
    cur.reset();
    ASSERT_EQ(S_OK, to->Commit(STGC_DEFAULT));
  }
  fs::remove(parts);
  fs::create_directories(dir / "out");
  tv::test::ChildResult r = tv::test::RunChild({Tool(), "extract", "-o", "out", "deep.msg"}, {dir, {}, "", ""});
  ASSERT_EQ(r.Status(), 0) << r.out << r.err;
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u) << "the one embedded message, and nothing else";
  EXPECT_EQ(left[0].filename(), "level.msg");
  // Its nesting is whole: the walk down meets every level and the innermost message.
  tv::ComPtr<IStorage> cur;
  ASSERT_EQ(S_OK, StgOpenStorage(reinterpret_cast<const WCHAR*>(Wide(left[0].string()).c_str()), nullptr, kRX, nullptr, 0,
                                 cur.put()));
  int depth = 0;
  for (;; ++depth) {
    tv::ComPtr<IStorage> a, m;
    if (FAILED(cur->OpenStorage(reinterpret_cast<const WCHAR*>(kAttach), nullptr, kRX, nullptr, 0, a.put()))) break;
    ASSERT_EQ(S_OK, a->OpenStorage(reinterpret_cast<const WCHAR*>(kEmbedded), nullptr, kRX, nullptr, 0, m.put())) << depth;
    cur = m;
  }
  EXPECT_EQ(depth, kLevels - 1);
  cur.reset();
  r = tv::test::RunChild({Tool(), "get", "out/level.msg", "SUBJECT"}, {dir, {}, "", ""});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("Level"), std::string::npos) << r.out << r.err;
}

}  // namespace
