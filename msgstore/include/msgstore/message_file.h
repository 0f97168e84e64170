// Opening a message file and reading its body, for the navigator.
//
// OpenMessageFile: the compound file read-write and exclusive, a message object over it, every
//   property into the store, and the attachment names into the pseudo property ATTACHMENTS.
// ReadMessageBody: PR_BODY_W from the open message, by a single fetch or, when the messaging
//   interface reports the body too large for that, through a stream read in 510-byte steps.
//
// Both report their failures through a FailureLog the caller gives: the code and the entry's
// text. The caller decides where the entries go and which function and level they name (the
// navigator writes them into the error log as its own open and body read).
#pragma once
#include "win32.h"

#include "msgstore/tag_finder.h"
#include "tv/owners.h"

// Results of a failed open.
constexpr HRESULT E_MSG_ACCESS = static_cast<HRESULT>(0x8004020BL);  // in use, or not writable
constexpr HRESULT E_MSG_OPEN = static_cast<HRESULT>(0x80040229L);    // any other failure

// Where the open and the body read report a failure. Logging never changes their results and
// never throws.
using FailureLog = void (*)(HRESULT code, const WCHAR* message) noexcept;

// The open's answer when the compound file cannot be opened with `storageCode`: E_MSG_ACCESS
// (0x8004020B) for an access, sharing or lock violation, the file being in use or not writable;
// E_MSG_OPEN (0x80040229) for every other code.
HRESULT OpenFailureResult(HRESULT storageCode);

// Clears `store`, opens the message file at `path` (null: none) read-write and exclusive into
// `message`, fetches every property into `fetched` and `store` (which borrows the values and
// their texts from `fetched`) and adds the attachment names. S_OK; E_MSG_ACCESS when the file is
// in use or may not be written; E_MSG_OPEN for any other failure; CoGetMalloc's failure when no
// allocator can be had. Failures of the main steps are logged, each naming `path` (empty when null).
// Throws std::bad_alloc when memory runs out; what was made so far stays in `message`,
// `fetched` and `store` for their owner to release.
HRESULT OpenMessageFile(const WCHAR* path, tv::ComPtr<IMessage>& message, tv::UniqueMapiBuffer<SPropValue>& fetched,
                        TagFinder& store, FailureLog log);

// Reads the body (PR_BODY_W) of `message` into `variant` as VT_BSTR, through a stream when it is
// too large for a single fetch. False, with `variant` unchanged, when there is no message or no
// body, or when the stream cannot be read (logged, naming `path`). Throws std::bad_alloc when the
// text cannot be handed over for want of memory.
bool ReadMessageBody(IMessage* message, const WCHAR* path, VARIANT* variant, FailureLog log);
