// What a small change to a large message costs at the commit: only the directory, FAT and
// mini-FAT sectors that changed may be written (to fresh sectors), however many entries the file
// holds, and saving again and again must not make the file grow.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage_util.h"
#include "msgbuilder/msg_builder.h"
#include "msg_bytes.h"
#include "tv/seams/storage.h"

using namespace st;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr std::uint64_t kWriteBound = 16 * 1024;  // bytes one small change may write, all included
constexpr std::uint64_t kRepeatGrowth = 8 * 512;  // what four more saves may add to the file

// A message as a mail client stores it: a subject, a body, `attachments` attachments with a
// file name and some bytes each.
std::string BuildMessage(const TempDir& dir, unsigned attachments) {
  tv::test::MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"Quarterly figures").Unicode(PR_BODY_W, tv::test::MakeText(3000));
  m.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Ada Lovelace");
  for (unsigned i = 0; i < attachments; ++i) {
    auto& a = m.AddAttachment(i);
    std::u16string name = W("file" + std::to_string(i) + ".txt");
    a.props.Unicode(PR_ATTACH_LONG_FILENAME_W, name).Long(PR_ATTACH_METHOD, 1);
    a.props.Binary(PR_ATTACH_DATA_BIN, std::vector<std::uint8_t>(300 + (i % 7) * 700, (std::uint8_t)i));
  }
  std::string path = dir.path("m" + std::to_string(attachments) + ".msg");
  EXPECT_EQ(tv::test::WriteMsgFile(path, m), S_OK);
  return path;
}

HRESULT WriteWhole(IStorage* stg, const OLECHAR* name, const std::string& bytes) {
  tv::ComPtr<IStream> s;
  HRESULT hr = stg->CreateStream(name, STGM_CREATE | kRWX, 0, 0, s.put());
  if (FAILED(hr)) return hr;
  hr = s->Write(bytes.data(), (ULONG)bytes.size(), nullptr);
  s.reset();
  return hr;
}

HRESULT WriteAt(IStorage* stg, const OLECHAR* name, std::uint64_t at, const std::string& bytes) {
  tv::ComPtr<IStream> s;
  HRESULT hr = stg->OpenStream(name, nullptr, kRWX, 0, s.put());
  if (FAILED(hr)) return hr;
  LARGE_INTEGER pos;
  pos.QuadPart = (LONGLONG)at;
  hr = s->Seek(pos, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) hr = s->Write(bytes.data(), (ULONG)bytes.size(), nullptr);
  s.reset();
  return hr;
}

struct Change {
  const char* what;
  // Makes the change; `round` varies the content from save to save.
  HRESULT (*apply)(IStorage* root, int round);
};

const Change kChanges[] = {
    {"the subject replaced (CreateStream with STGM_CREATE, another length)",
     [](IStorage* root, int round) {
       std::string text(2 * (20 + round), 'x');
       return WriteWhole(root, u"__substg1.0_0037001F", text);
     }},
    {"a property the message did not have, as a new stream",
     [](IStorage* root, int round) {
       std::string name = tv::test::ValueStreamName(round % 2 ? 0x3FFA001E : 0x3FFA001F);
       std::u16string w = W(name);
       if (round > 0) {
         std::u16string old = W(tv::test::ValueStreamName(round % 2 ? 0x3FFA001F : 0x3FFA001E));
         root->DestroyElement(old.c_str());
       }
       return WriteWhole(root, w.c_str(), std::string(16, (char)('a' + round)));
     }},
    {"eight bytes of the property stream changed in place (the first entry's value)",
     [](IStorage* root, int round) {
       namespace format = tv::msg::format;
       constexpr std::size_t firstValue = sizeof(format::MessageHeader) + offsetof(format::PropertyEntry, value);
       return WriteAt(root, W(format::kPropertyStream).c_str(), firstValue, std::string(8, (char)('0' + round)));
     }},
};

class SaveSize : public ::testing::TestWithParam<unsigned> {};

TEST_P(SaveSize, OneSmallChangeWritesLittleAndRepeatedSavesDoNotGrowTheFile) {
  TempDir dir;
  const std::string original = BuildMessage(dir, GetParam());
  const std::string bytes = ReadFileBytes(original);
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.what);
    std::string path = dir.path("work.msg");
    WriteFileBytes(path, bytes);
    std::u16string w = W(path);
    std::uint64_t firstSize = 0;
    for (int round = 0; round < 5; ++round) {
      tv::ComPtr<IStorage> root;
      ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, kRWX, nullptr, 0, root.put()), S_OK);
      tv::seams::ResetStorage();
      ASSERT_EQ(change.apply(root.get(), round), S_OK);
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      std::uint64_t written = tv::seams::storage().bytesWritten;
      root.reset();
      tv::seams::ResetStorage();
      EXPECT_LE(written, kWriteBound) << "save " << round << " of a file of " << bytes.size() << " bytes";
      if (round == 0) {
        firstSize = FileSize(path);
        EXPECT_LE(firstSize, bytes.size() + kWriteBound) << "the first save grew the file too much";
      }
    }
    EXPECT_LE(FileSize(path), firstSize + kRepeatGrowth) << "repeated saves grew the file";
    // The file still reads whole, as olefile reads it too (when it is there).
    std::map<std::string, std::string> content;
    EXPECT_EQ(DumpFile(path, &content), S_OK);
    bool opened = false;
    auto view = OlefileView(path, &opened);
    if (view) {
      EXPECT_TRUE(opened);
      EXPECT_EQ(view->size(), content.size());
      for (const auto& [name, data] : content) EXPECT_EQ((*view)[name], SizeCrc(data)) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Attachments, SaveSize, ::testing::Values(1u, 100u, 1000u),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
