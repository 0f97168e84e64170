// Shared helpers of the message layer's tests.
#pragma once
#include "win32.h"
#include "tv/seams/mapi.h"
#include "tv/owners.h"
#include "tv/utf.h"

#include "mem_storage.h"
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tv::test {

// A message built with the builder into a storage held in memory.
struct MemMessage {
  std::shared_ptr<MemNode> root = std::make_shared<MemNode>();
  std::shared_ptr<MemStats> stats = std::make_shared<MemStats>();
  tv::ComPtr<IStorage> stg;
  tv::ComPtr<IMessage> msg;

  explicit MemMessage(const MessageSpec& msgSpec, DWORD mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE) {
    root->storage = true;
    root->name = u"Root Entry";
    {
      tv::ComPtr<IStorage> w = tv::Adopt<IStorage>(NewMemStorage(root, stats));
      EXPECT_EQ(S_OK, WriteMessage(w.get(), msgSpec));
    }
    stats->commits = 0;
    stats->bytesRead = 0;
    stg.attach(NewMemStorage(root, stats, mode));
    EXPECT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                   MAPIGetDefaultMalloc(), nullptr, stg.get(), nullptr, 0, 0, msg.put()));
  }
};

inline std::string Utf8(const WCHAR* s) { return s ? tv::ToUtf8(s) : std::string("<null>"); }

// The fixture of the message layer's tests (the test main resets every seam around each test).
class MapiTest : public ::testing::Test {};

}  // namespace tv::test
