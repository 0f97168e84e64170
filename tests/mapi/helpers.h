// Shared helpers of the message layer's tests.
#pragma once
#include "win32.h"
#include "tv/seams/mapi.h"
#include "tv/utf.h"

#include "mem_storage.h"
#include "../support/msg_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tv::test {

// Owns a COM reference.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  explicit ComPtr(T* q) : p(q) {}
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~ComPtr() { reset(); }
  // Takes over the caller's reference without an AddRef, so q must arrive with a reference of its
  // own for this holder to release later.
  void reset(T* q = nullptr) {
    if (p) p->Release();
    p = q;
  }
  // Releases what is held before handing out the slot, because the callee overwrites the pointer
  // and the old reference would be lost. The callee must store a counted reference.
  T** out() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Owns a MAPI buffer.
template <class T>
struct MapiBuf {
  T* p = nullptr;
  MapiBuf() = default;
  MapiBuf(const MapiBuf&) = delete;
  MapiBuf& operator=(const MapiBuf&) = delete;
  ~MapiBuf() { MAPIFreeBuffer(p); }
  T** out() {
    MAPIFreeBuffer(p);
    // If the call that receives this address fails without writing to it, the destructor must find
    // null here and not the buffer just freed.
    p = nullptr;
    return &p;
  }
  T* operator->() const { return p; }
  T& operator[](std::size_t i) const { return p[i]; }
};

// A row set needs FreeProws, which also frees the property array of every row; MAPIFreeBuffer
// would release one block alone.
struct RowsHolder {
  LPSRowSet p = nullptr;
  ~RowsHolder() { FreeProws(p); }
};

// A message built with the builder into a storage held in memory.
struct MemMessage {
  std::shared_ptr<MemNode> root = std::make_shared<MemNode>();
  std::shared_ptr<MemStats> stats = std::make_shared<MemStats>();
  ComPtr<IStorage> stg;
  // Declared after stg and so destroyed before it: the message lets go while the storage under it
  // is still held.
  ComPtr<IMessage> msg;

  explicit MemMessage(const MessageSpec& msgSpec, DWORD mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE) {
    root->storage = true;
    root->name = u"Root Entry";
    {
      // The writer's storage lives in its own scope, so it is released before the same nodes are
      // opened again below with the caller's mode.
      ComPtr<IStorage> w(NewMemStorage(root, stats));
      EXPECT_EQ(S_OK, WriteMessage(w.get(), msgSpec));
    }
    // Building the message went through the same counters. Zeroing them here leaves tests with the
    // commits and reads made from the opening onwards.
    stats->commits = 0;
    stats->bytesRead = 0;
    stg.reset(NewMemStorage(root, stats, mode));
    EXPECT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                   MAPIGetDefaultMalloc(), nullptr, stg.get(), nullptr, 0, 0, msg.out()));
  }
};

inline std::string Utf8(const WCHAR* s) { return s ? tv::ToUtf8(s) : std::string("<null>"); }

// Resets the messaging switchboard around each test.
class MapiTest : public ::testing::Test {
 protected:
  void SetUp() override { tv::seams::ResetMapi(); }
  void TearDown() override { tv::seams::ResetMapi(); }
};

}  // namespace tv::test
