// The message-on-storage entry points and the single-property utility functions.
#include "msg_internal.h"
#include "tv/com_object.h"

#include "tv/seams/mapi.h"

#include <new>

// Opens messages on a caller's IStorage and gets, sets or finds single properties. Where a
// function has an out pointer, it is checked and cleared first, so later failures leave it null.
// OpenIMsgOnIStg and HrGetOneProp then ask their hook in tv::seams::mapi(), and return at once on
// any result but S_OK, before the other arguments are checked. A session only keeps its allocator:
// OpenIMsgOnIStg ignores the session argument and takes its allocators from its own parameters.
struct _MSGSESS {
  tv::ComPtr<IMalloc> malloc;  // the session's allocator, held while the session is open
};

extern "C" {

SCODE STDAPICALLTYPE OpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess) {
  return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
    if (!lppMsgSess) return MAPI_E_INVALID_PARAMETER;
    *lppMsgSess = nullptr;
    if (!lpMalloc) return MAPI_E_INVALID_PARAMETER;
    if (ulFlags & ~ULONG(MAPI_UNICODE)) return MAPI_E_UNKNOWN_FLAGS;
    auto* s = new (std::nothrow) _MSGSESS{tv::ComPtr<IMalloc>(lpMalloc)};
    if (!s) return MAPI_E_NOT_ENOUGH_MEMORY;
    *lppMsgSess = s;
    return S_OK;
  });
}

// A null session is accepted, since delete does nothing with it.
void STDAPICALLTYPE CloseIMsgSession(LPMSGSESS lpMsgSess) {
  delete lpMsgSess;
}

SCODE STDAPICALLTYPE OpenIMsgOnIStg(LPMSGSESS, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                                    LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc, LPVOID, LPSTORAGE lpStg,
                                    MSGCALLRELEASE* lpfMsgCallRelease, ULONG ulCallerData, ULONG ulFlags,
                                    LPMESSAGE* lppMsg) {
  return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
    if (!lppMsg) return MAPI_E_INVALID_PARAMETER;
    *lppMsg = nullptr;
    auto& s = tv::seams::mapi();
    if (s.OpenIMsgOnIStg) {
      HRESULT hr = s.OpenIMsgOnIStg(lpStg);
      if (hr != S_OK) return hr;
    }
    if (!lpAllocateBuffer || !lpAllocateMore || !lpFreeBuffer || !lpMalloc || !lpStg) return MAPI_E_INVALID_PARAMETER;
    if (ulFlags & ~IMSG_NO_ISTG_COMMIT) return MAPI_E_UNKNOWN_FLAGS;
    std::shared_ptr<tv::mapi::Context> ctx;
    try {
      ctx = std::make_shared<tv::mapi::Context>();
    } catch (const std::bad_alloc&) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    ctx->root = lpStg;
    ctx->allocateBuffer = lpAllocateBuffer;
    ctx->allocateMore = lpAllocateMore;
    ctx->freeBuffer = lpFreeBuffer;
    ctx->commitStorage = (ulFlags & IMSG_NO_ISTG_COMMIT) == 0;
    // STATFLAG_NONAME leaves the name out, so there is no string to free. If Stat fails, writable
    // keeps the value the Context was made with.
    STATSTG st{};
    if (SUCCEEDED(lpStg->Stat(&st, STATFLAG_NONAME)))
      ctx->writable = (st.grfMode & (STGM_WRITE | STGM_READWRITE)) != 0;
    try {
      return tv::mapi::CreateMessageObject(lpStg, tv::mapi::ObjKind::Message, std::move(ctx), lpMalloc, 0,
                                           lpfMsgCallRelease, ulCallerData, nullptr, lppMsg);
    } catch (const std::bad_alloc&) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  });
}

HRESULT STDAPICALLTYPE HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
  return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
    if (!lppProp) return MAPI_E_INVALID_PARAMETER;
    *lppProp = nullptr;
    auto& s = tv::seams::mapi();
    ++s.hrGetOnePropCalls;
    if (s.HrGetOneProp) {
      HRESULT hr = s.HrGetOneProp(ulPropTag);
      if (hr != S_OK) return hr;
    }
    if (!lpMapiProp) return MAPI_E_INVALID_PARAMETER;
    SizedSPropTagArray(1, tags) = {1, {ulPropTag}};
    ULONG n = 0;
    tv::UniqueMapiBuffer<SPropValue> v;
    HRESULT hr = lpMapiProp->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, v.put());
    // A warning passes here, because GetProps reports a property it could not get as a success
    // code with a PT_ERROR value in its place.
    if (FAILED(hr)) return hr;
    if (!v || n != 1) return MAPI_E_CALL_FAILED;
    if (PROP_TYPE(v->ulPropTag) == PT_ERROR) {
      hr = v->Value.err;
      // An error value that is no failure code must not reach the caller as success while *lppProp
      // is still null.
      return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    *lppProp = v.detach();
    return S_OK;
  });
}

HRESULT STDAPICALLTYPE HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
  return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
    if (!lpMapiProp || !lpProp) return MAPI_E_INVALID_PARAMETER;
    tv::UniqueMapiBuffer<SPropProblemArray> problems;
    HRESULT hr = lpMapiProp->SetProps(1, lpProp, problems.put());
    if (FAILED(hr)) return hr;
    // SetProps can succeed as a whole and still refuse the property. With one property sent, the
    // first problem holds its reason.
    if (problems) hr = problems->cProblem ? problems->aProblem[0].scode : S_OK;
    return hr;
  });
}

// The result points into the caller's array and must not be freed by itself. The first match wins.
LPSPropValue STDAPICALLTYPE PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
  if (!lpPropArray) return nullptr;
  for (ULONG i = 0; i < cValues; ++i) {
    const ULONG t = lpPropArray[i].ulPropTag;
    // With PT_UNSPECIFIED only the id counts: 0x00370000 finds 0x0037001F, but 0x0037001E does
    // not, as its type differs.
    if (PROP_TYPE(ulPropTag) == PT_UNSPECIFIED ? PROP_ID(t) == PROP_ID(ulPropTag) : t == ulPropTag)
      return &lpPropArray[i];
  }
  return nullptr;
}

}  // extern "C"
