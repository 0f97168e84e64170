// Test switchboard of the messaging interface (tv/mapi.h).
//
// Every hook is empty by default (real behaviour). A hook that answers S_OK lets the real
// operation run; any other answer is returned by the operation instead (negative: failure, with
// the out values cleared as the operation does on failure). Counters tell tests what was called.
// Reset everything with tv::seams::ResetMapi().
//
// Typical uses:
//   tv::seams::mapi().MAPIInitialize = [](LPVOID init) { return init ? S_OK : MAPI_E_CALL_FAILED; };
//   tv::seams::mapi().setPropsFailAt = 2;            // the second SetProps call fails
//   tv::seams::mapi().streamReadFailAt = 3;          // the third Read of an OpenProperty stream fails
//   tv::seams::mapi().HrGetOneProp = [](ULONG) { return MAPI_E_NOT_ENOUGH_MEMORY; };
#pragma once
#include <atomic>
#include <functional>
#include "tv/mapi.h"
#include "tv/seams/allocation_failure.h"

namespace tv::seams {

// A call counter that navigators on several threads may bump at once (a plain int would be a data
// race): atomic, yet copied and assigned like an int so that the switchboard resets as a whole.
struct SeamCounter {
  std::atomic<int> n{0};
  SeamCounter() = default;
  SeamCounter(int v) : n(v) {}
  SeamCounter(const SeamCounter& o) : n(o.n.load()) {}
  SeamCounter& operator=(const SeamCounter& o) {
    n = o.n.load();
    return *this;
  }
  SeamCounter& operator=(int v) {
    n = v;
    return *this;
  }
  int operator++() { return ++n; }
  int operator++(int) { return n++; }
  operator int() const { return n.load(); }
};

// Which kind of object a property call is made on.
enum class MapiObject { Message, EmbeddedMessage, Attachment, Recipient };

struct MapiSeams {
  // ---- hooks ------------------------------------------------------------------------------------
  std::function<HRESULT(LPVOID lpMapiInit)> MAPIInitialize;  // a failure takes no count
  bool defaultMallocNull = false;                            // MAPIGetDefaultMalloc answers null
  std::function<HRESULT(LPSTORAGE)> OpenIMsgOnIStg;
  // GetProps of any object; `tags` is the caller's tag list (null: all properties).
  std::function<HRESULT(MapiObject, LPSPropTagArray tags, ULONG flags)> GetProps;
  std::function<HRESULT(ULONG flags)> GetAttachmentTable;
  std::function<HRESULT(ULONG flags)> GetRecipientTable;
  std::function<HRESULT(LPMAPITABLE)> HrQueryAllRows;
  std::function<HRESULT(LONG rowCount)> QueryRows;
  std::function<HRESULT(ULONG attachNum)> OpenAttach;
  // HrGetOneProp answers this code (not S_OK) for the tag; S_OK runs the real fetch.
  std::function<HRESULT(ULONG tag)> HrGetOneProp;
  std::function<HRESULT(ULONG tag, REFIID iid)> OpenProperty;
  // Read of a stream given by OpenProperty, with the byte count asked (before the failure of
  // streamReadFailAt below is looked at).
  std::function<HRESULT(ULONG cb)> StreamRead;
  // Stat of a stream given by OpenProperty, after the real Stat filled `st` (which the hook may
  // change: a stream that tells another size).
  std::function<HRESULT(STATSTG* st)> StreamStat;
  std::function<HRESULT(MapiObject, ULONG cValues, LPSPropValue values)> SetProps;
  std::function<HRESULT(MapiObject, ULONG flags)> SaveChanges;

  // ---- n-th call failures (1-based, counted from the last reset; 0 = never) --------------------------
  int streamReadFailAt = 0;  // Read of a stream given by OpenProperty
  HRESULT streamReadFailCode = (HRESULT)0x8003001EL;  // STG_E_READFAULT
  int setPropsFailAt = 0;
  HRESULT setPropsFailCode = MAPI_E_CALL_FAILED;
  AllocationFailure allocationFailure;  // MAPIAllocateBuffer / MAPIAllocateMore (both count)

  // ---- counters ----------------------------------------------------------------------------------------
  SeamCounter initializeCalls = 0;    // MAPIInitialize calls, failed ones included
  SeamCounter uninitializeCalls = 0;  // MAPIUninitialize calls
  SeamCounter getPropsCalls = 0;
  SeamCounter setPropsCalls = 0;      // SetProps calls, failed ones included
  SeamCounter saveChangesCalls = 0;   // SaveChanges calls, failed ones included
  SeamCounter hrGetOnePropCalls = 0;
  SeamCounter openPropertyCalls = 0;
  SeamCounter streamReads = 0;        // Read calls on OpenProperty streams
  SeamCounter allocations = 0;        // MAPIAllocateBuffer + MAPIAllocateMore calls
};

MapiSeams& mapi();
void ResetMapi();  // clears hooks and counters (not the live counts below)

// Live counts, for leak checks: buffers of MAPIAllocateBuffer not yet freed; message, attachment
// and table objects and OpenProperty streams not yet released; the MAPIInitialize count.
long MapiLiveBuffers();
long MapiLiveObjects();
long MapiInitCount();
}  // namespace tv::seams
