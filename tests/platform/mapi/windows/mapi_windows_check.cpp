// The message-on-storage layer as the Windows module carries it: 32-bit sizes, the Windows CRT's
// allocator, the system headers' tags (UNICODE defined) and the system's own compound files.
// Built by the Windows build only (target mapi_windows_check) and run under Wine by
// scripts/stages/10-windows.sh:
//
//   mapi_windows_check.exe MESSAGE     MESSAGE: examples/attachments.msg
//
// Prints one line per failed check and exits 1 when any failed.
#include "win32.h"
#include "tv/mapi.h"
#include "tv/owners.h"
#include "tv/seams/mapi.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

int g_failed = 0;
int g_checked = 0;

void Check(bool ok, const char* what) {
  ++g_checked;
  if (!ok) {
    ++g_failed;
    std::printf("FAILED: %s\n", what);
  }
}

bool Aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// A size near 4 GiB must not wrap round (with the block's header) to a small block that the
// caller would then overrun. In a 32-bit process such a block does not fit the address space
// and is refused. In a 64-bit one it fits: it is refused only when memory is short, and a block
// given holds every byte asked for (its last byte is written).
// Not inlined: the compiler would otherwise see the write against the placeholder pointer.
[[gnu::noinline]] bool HugeBlockSound(SCODE sc, void* p, ULONG cb) {
#ifdef _WIN64
  if (sc == S_OK && p) {
    static_cast<volatile char*>(p)[cb - 1] = 1;
    return true;
  }
#else
  (void)cb;
#endif
  return sc == MAPI_E_NOT_ENOUGH_MEMORY && p == nullptr;
}

void AllocatorChecks() {
  static const ULONG kTooLarge[] = {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFE1u};
  for (ULONG cb : kTooLarge) {
    void* p = reinterpret_cast<void*>(1);
    const SCODE sc = MAPIAllocateBuffer(cb, &p);
    Check(HugeBlockSound(sc, p, cb), "MAPIAllocateBuffer of a size near 4 GiB refuses it or gives it whole");
    if (sc == S_OK && p) MAPIFreeBuffer(p);
  }
  void* root = nullptr;
  Check(MAPIAllocateBuffer(100, &root) == S_OK && root && Aligned16(root), "MAPIAllocateBuffer(100) gives an aligned block");
  if (!root) return;
  void* more = reinterpret_cast<void*>(1);
  const SCODE scMore = MAPIAllocateMore(0xFFFFFFF0u, root, &more);
  Check(HugeBlockSound(scMore, more, 0xFFFFFFF0u), "MAPIAllocateMore of a size near 4 GiB refuses it or gives it whole");
  for (ULONG cb : {1u, 17u, 4096u}) {
    void* b = nullptr;
    Check(MAPIAllocateMore(cb, root, &b) == S_OK && b && Aligned16(b), "MAPIAllocateMore gives aligned blocks");
    if (b) std::memset(b, 0x5A, cb);
  }
  const long live = tv::seams::MapiLiveBuffers();
  Check(MAPIFreeBuffer(root) == 0 && tv::seams::MapiLiveBuffers() == live - 1, "MAPIFreeBuffer frees the chain");

  IMalloc* m = MAPIGetDefaultMalloc();
  Check(m != nullptr, "MAPIGetDefaultMalloc gives an allocator");
  if (m) {
    void* p = m->Alloc(40);
    Check(p && m->GetSize(p) >= 40, "the default allocator's GetSize covers the block");
    m->Free(p);
  }
}

ULONG ColumnType(const SPropTagArray* cols, ULONG id) {
  for (ULONG i = 0; cols && i < cols->cValues; ++i)
    if (PROP_ID(cols->aulPropTag[i]) == id) return PROP_TYPE(cols->aulPropTag[i]);
  return PT_UNSPECIFIED;
}

// The layer over the system's compound-file implementation: a message, its attachment table in
// both text widths, and the attachments' long file names.
void MessageChecks(const wchar_t* path) {
  tv::ComPtr<IStorage> stg;
  HRESULT hr = StgOpenStorage(path, nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, stg.put());
  Check(hr == S_OK && stg, "StgOpenStorage opens the message");
  if (!stg) return;
  tv::ComPtr<IMessage> msg;
  hr = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(), nullptr,
                      stg.get(), nullptr, 0, 0, msg.put());
  Check(hr == S_OK && msg, "OpenIMsgOnIStg lays a message over the system's storage");
  if (msg) {
    tv::UniqueMapiBuffer<SPropValue> v;
    Check(HrGetOneProp(msg.get(), PR_SUBJECT_W, v.put()) == S_OK && v &&
              std::wcscmp(v->Value.lpszW, L"Figures and notes") == 0,
          "PR_SUBJECT_W reads the subject");
    v.reset();

    struct TableCase {
      ULONG flags;
      ULONG textType;
      const char* what;
    };
    static const TableCase kTables[] = {
        {0, PT_STRING8, "without MAPI_UNICODE the attachment table's text columns are PT_STRING8"},
        {MAPI_UNICODE, PT_UNICODE, "with MAPI_UNICODE the attachment table's text columns are PT_UNICODE"},
    };
    for (const TableCase& c : kTables) {
      tv::ComPtr<IMAPITable> table;
      Check(msg->GetAttachmentTable(c.flags, table.put()) == S_OK && table, "GetAttachmentTable");
      if (!table) continue;
      tv::UniqueMapiBuffer<SPropTagArray> cols;
      Check(table->QueryColumns(0, cols.put()) == S_OK, "QueryColumns");
      Check(ColumnType(cols.get(), 0x3704) == c.textType && ColumnType(cols.get(), 0x3707) == c.textType &&
                ColumnType(cols.get(), 0x3001) == c.textType,
            c.what);
      cols.reset();
      tv::UniqueRowSet rows;
      Check(HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, rows.put()) == S_OK && rows && rows->cRows == 3,
            "the attachment table lists the three attachments");
      if (rows && c.flags == MAPI_UNICODE) {
        bool found = false;
        for (ULONG r = 0; r < rows->cRows; ++r) {
          LPSPropValue p = PpropFindProp(rows->aRow[r].lpProps, rows->aRow[r].cValues, PR_ATTACH_LONG_FILENAME_W);
          if (p && std::wcscmp(p->Value.lpszW, L"notes \u2014 draft.txt") == 0) found = true;
        }
        Check(found, "a long file name outside the ANSI code page reads as stored");
      }
    }
    msg.reset();
  }
  stg.reset();
  Check(tv::seams::MapiLiveObjects() == 0, "every object of the layer is gone after the last release");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mapi_windows_check MESSAGE\n");
    return 2;
  }
  AllocatorChecks();
  MessageChecks(argv[1]);
  std::printf("message-on-storage checks on Windows: %d of %d hold\n", g_checked - g_failed, g_checked);
  return g_failed ? 1 : 0;
}
