// A byte array in memory behind ILockBytes, so that compound files are made and opened without
// touching the disk (StgCreateDocfileOnILockBytes, StgOpenStorageOnILockBytes): a fuzzer's
// input, a storage test's bytes, a benchmark that measures the engine without the file system.
// Growth is capped: a write or SetSize past the cap answers STG_E_MEDIUMFULL, which keeps a
// hostile input from making the storage layer allocate without bound through this object.
//
//   tv::ComPtr<ILockBytes> bytes = tv::Adopt<ILockBytes>(new tv::test::MemLockBytes(data, size));
//
// The object starts with one reference (the creator's) and deletes itself at the last Release.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "win32.h"
#include "tv/com_object.h"

namespace tv::test {

class MemLockBytes final : public tv::com::Object<MemLockBytes, ILockBytes> {
 public:
  static constexpr std::size_t kDefaultCap = std::size_t(64) << 20;
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<MemLockBytes, ILockBytes>(IID_ILockBytes), {}};
    return table;
  }

  explicit MemLockBytes(std::size_t cap = kDefaultCap) : m_cap(cap) {}
  MemLockBytes(const void* data, std::size_t size, std::size_t cap = kDefaultCap)
      : m_bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size), m_cap(cap) {}

  HRESULT STDMETHODCALLTYPE ReadAt(ULARGE_INTEGER off, void* pv, ULONG cb, ULONG* read) override {
    ULONG n = 0;
    if (off.QuadPart < m_bytes.size()) {
      std::uint64_t left = m_bytes.size() - off.QuadPart;
      n = static_cast<ULONG>(left < cb ? left : cb);
      std::memcpy(pv, m_bytes.data() + off.QuadPart, n);
    }
    if (read) *read = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE WriteAt(ULARGE_INTEGER off, const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (off.QuadPart + cb > m_cap) return STG_E_MEDIUMFULL;
    if (off.QuadPart + cb > m_bytes.size()) m_bytes.resize(off.QuadPart + cb);
    if (cb) std::memcpy(m_bytes.data() + off.QuadPart, pv, cb);
    if (written) *written = cb;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Flush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER cb) override {
    if (cb.QuadPart > m_cap) return STG_E_MEDIUMFULL;
    m_bytes.resize(cb.QuadPart);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD) override {
    if (!st) return STG_E_INVALIDPOINTER;
    std::memset(st, 0, sizeof *st);
    st->type = STGTY_LOCKBYTES;
    st->cbSize.QuadPart = m_bytes.size();
    return S_OK;
  }

  const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }
  // References held now (the creator's included), for checks that a storage let go of it.
  ULONG RefCount() {
    AddRef();
    return Release();
  }

 private:
  ~MemLockBytes() override = default;
  std::vector<std::uint8_t> m_bytes;
  std::size_t m_cap;
};

}  // namespace tv::test
