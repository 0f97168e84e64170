// The free-threaded parts under concurrent use: the first creation of a class object, and the
// format object's and class objects' counts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "module/app.h"
#include "module/module.h"
#include "plugin/module_lock.h"
#include "plugin/msg_format.h"

// Runs shared COM objects from eight threads at once to expose races in their creation and
// counting. One test empties the class-object slots and lets the threads compete for the first
// creation; the other hammers AddRef and Release on objects already made. Both judge the outcome
// after joining the threads, from pointer identity and final counts.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

namespace {

TEST(ModuleConcurrent, ClassObjectIsCreatedOnceUnderConcurrentRequests) {
  for (int round = 0; round < 20; ++round) {
    // Emptying the slot in every round is what brings the race back: with a cached class object,
    // the threads would merely read it.
    _Module.Term();
    _Module.Init(ObjectMap, theApp.m_hInstance, &LIBID_TRELVANELib);
    const int kThreads = 8;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<tv::ComPtr<IClassFactory>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&got, i] { DllGetClassObject(CLSID_MsgFormat, IID_IClassFactory, got[i].put_void()); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      // The threads ignore the call's result, so a failed request shows up here as a null pointer.
      ASSERT_NE(nullptr, got[i].get());
      EXPECT_EQ(got[0], got[i]) << "two class objects for one class";
    }
    // The client references must go before the count is checked; the one the table keeps is not a
    // module lock.
    got.clear();
    EXPECT_EQ(0, trelvane::ModuleLockCount());
  }
}

TEST(ModuleConcurrent, FormatObjectCountsFromManyThreads) {
  IClassFactory* cf = nullptr;
  ASSERT_EQ(S_OK, DllGetClassObject(CLSID_MsgFormat, IID_IClassFactory, reinterpret_cast<void**>(&cf)));
  IOrbelFileFormat* format = nullptr;
  ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, IID_IOrbelFileFormat, reinterpret_cast<void**>(&format)));
  const LONG before = trelvane::ModuleLockCount();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([format, cf] {
      // Eight threads make 16000 balanced pairs on each object. One lost update would leave a
      // count too high, or destroy the object while others still use it.
      for (int n = 0; n < 2000; ++n) {
        format->AddRef();
        cf->AddRef();
        LONG v = 0;
        format->GetExtensionValue(nullptr, &v);
        cf->Release();
        format->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(before, trelvane::ModuleLockCount());
  EXPECT_EQ(0u, format->Release());
  // The result is not checked, because the table still holds a reference and the answer is not 0.
  cf->Release();
  EXPECT_EQ(0, trelvane::ModuleLockCount());
}

}  // namespace
