// Compound files from arbitrary bytes: open, walk every storage, read every stream to its end,
// then reopen for writing, add a stream, commit and walk the result again. Any crash, leak or
// undefined behaviour is a finding; failures reported as results are fine. An input refused for
// its header is read once more with the header's fixed fields made valid.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "format.h"
#include "mem_lockbytes.h"
#include "tv/com_owners.h"

namespace {

constexpr int kMaxDepth = 32;
constexpr uint64_t kMaxBytesPerInput = 64u << 20;

void ReadStream(IStream* stream, uint64_t& budget) {
  STATSTG st{};
  if (SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME))) CoTaskMemFree(st.pwcsName);
  static thread_local std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    ULONG got = 0;
    HRESULT hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
    if (FAILED(hr) || got == 0) break;
    if (got > buffer.size()) __builtin_trap();  // more than asked for is a bug
    if (budget < got) break;
    budget -= got;
  }
  LARGE_INTEGER zero{};
  ULARGE_INTEGER pos{};
  stream->Seek(zero, STREAM_SEEK_SET, &pos);
  tv::ComPtr<IStream> clone;
  if (SUCCEEDED(stream->Clone(clone.put())) && clone) {
    ULONG got = 0;
    clone->Read(buffer.data(), 512, &got);
  }
}

void Walk(IStorage* storage, int depth, uint64_t& budget) {
  STATSTG self{};
  if (SUCCEEDED(storage->Stat(&self, STATFLAG_DEFAULT))) CoTaskMemFree(self.pwcsName);
  if (depth > kMaxDepth) return;
  tv::ComPtr<IEnumSTATSTG> e;
  if (FAILED(storage->EnumElements(0, nullptr, 0, e.put())) || !e) return;
  STATSTG st{};
  ULONG fetched = 0;
  int entries = 0;
  while (e->Next(1, &st, &fetched) == S_OK && fetched == 1) {
    if (++entries > 4096) {
      CoTaskMemFree(st.pwcsName);
      break;
    }
    if (st.pwcsName) {
      if (st.type == STGTY_STREAM) {
        tv::ComPtr<IStream> s;
        if (SUCCEEDED(storage->OpenStream(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put())) && s)
          ReadStream(s.get(), budget);
      } else if (st.type == STGTY_STORAGE) {
        tv::ComPtr<IStorage> sub;
        if (SUCCEEDED(storage->OpenStorage(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                           sub.put())) &&
            sub)
          Walk(sub.get(), depth + 1, budget);
      }
    }
    CoTaskMemFree(st.pwcsName);
    st = STATSTG{};
  }
}

// Most mutated inputs fail at the header's fixed fields. A copy whose fixed fields are made
// valid (through the engine's own declaration of the header; the sector size chosen by a bit of
// the input) carries the rest of the mutation on to the FAT, DIFAT, directory and mini stream.
std::vector<uint8_t> WithValidHeader(const uint8_t* data, size_t size) {
  namespace fmt = tv::cfb::format;
  std::vector<uint8_t> copy(data, data + size);
  fmt::Header& h = *fmt::HeaderAt(copy.data());
  bool big = h.sectorShift.get() & 1;
  std::memcpy(h.signature, fmt::kSignature, sizeof h.signature);
  h.byteOrder.set(fmt::kByteOrderMark);
  h.majorVersion.set(big ? 4 : 3);
  h.sectorShift.set(big ? 12 : 9);
  h.miniSectorShift.set(fmt::kMiniSectorShift);
  h.miniStreamCutoff.set(fmt::kMiniStreamCutoff);
  return copy;
}

void ReadAll(const uint8_t* data, size_t size, HRESULT* opened) {
  tv::ComPtr<ILockBytes> bytes = tv::Adopt<ILockBytes>(new tv::test::MemLockBytes(data, size));
  uint64_t budget = kMaxBytesPerInput;
  tv::ComPtr<IStorage> root;
  *opened = StgOpenStorageOnILockBytes(bytes.get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.put());
  if (SUCCEEDED(*opened) && root) Walk(root.get(), 0, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HRESULT opened = S_OK;
  ReadAll(data, size, &opened);
  if ((opened == STG_E_FILEALREADYEXISTS || opened == STG_E_INVALIDHEADER) && size >= sizeof(tv::cfb::format::Header)) {
    std::vector<uint8_t> repaired = WithValidHeader(data, size);
    ReadAll(repaired.data(), repaired.size(), &opened);
  }
  tv::ComPtr<ILockBytes> bytes = tv::Adopt<ILockBytes>(new tv::test::MemLockBytes(data, size));
  uint64_t budget = kMaxBytesPerInput;
  tv::ComPtr<IStorage> root;

  // The write path over the same bytes: one new stream, one commit, then read it all again.
  if (SUCCEEDED(StgOpenStorageOnILockBytes(bytes.get(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                           root.put())) &&
      root) {
    tv::ComPtr<IStream> s;
    if (SUCCEEDED(root->CreateStream(TVW("fuzz added"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0,
                                     s.put())) &&
        s) {
      static const uint8_t payload[5000] = {1, 2, 3};
      ULONG written = 0;
      s->Write(payload, sizeof payload, &written);
    }
    s.reset();  // the stream goes before the commit, as before
    root->Commit(STGC_DEFAULT);
    budget = kMaxBytesPerInput;
    Walk(root.get(), 0, budget);
  }
  return 0;
}
