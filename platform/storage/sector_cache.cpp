// The sector layer (see sector_cache.h).
#include "sector_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tv::cfb {

// Rounds up, so a sector that the end of the file cuts short still counts. The first sector-sized
// slot holds the header and is left out: with 512-byte sectors, 1537 bytes give (1537 - 512 + 511)
// / 512 = 3, the third sector having a single byte.
void SectorCache::SetFileSize(std::uint64_t size) {
  fileSize_ = size;
  std::uint64_t n = size <= sectorSize_ ? 0 : (size - sectorSize_ + sectorSize_ - 1) / sectorSize_;
  sectorsInFile_ = (std::uint32_t)std::min<std::uint64_t>(n, format::kMaxRegularSector);
}

// The pending copy is looked up first because the window and the device may still hold older bytes
// for that sector.
Status SectorCache::ReadSector(std::uint32_t s, std::uint8_t* buf) {
  auto it = pending_.find(s);
  if (it != pending_.end()) {
    std::memcpy(buf, it->second.data(), sectorSize_);
    return S_OK;
  }
  if (windowCount_ && s >= windowFirst_ && s - windowFirst_ < windowCount_) {
    std::size_t at = (std::size_t)(s - windowFirst_) * sectorSize_;
    // The window may reach past the end of the file. With 512-byte sectors and 1300 valid bytes,
    // its third sector starts at 1024, so 276 bytes are copied and 236 zeroed.
    std::size_t have = windowValid_ > at ? std::min<std::size_t>(windowValid_ - at, sectorSize_) : 0;
    std::memcpy(buf, window_.get() + at, have);
    std::memset(buf + have, 0, sectorSize_ - have);
    return S_OK;
  }
  std::size_t got = 0;
  if (FAILED(device_->ReadAt(OffsetOf(s), buf, sectorSize_, &got)))
    return Status(STG_E_READFAULT, "the device refused a read", kNoNumber, s, OffsetOf(s));
  if (got < sectorSize_) std::memset(buf + got, 0, sectorSize_ - got);  // a sector cut short by the end reads as zeros
  return S_OK;
}

Status SectorCache::ReadPart(std::uint32_t s, unsigned in, std::uint8_t* dst, std::size_t n, std::size_t run) {
  auto it = pending_.empty() ? pending_.end() : pending_.find(s);
  if (it != pending_.end()) {
    std::memcpy(dst, it->second.data() + in, n);
    return S_OK;
  }
  if (!(windowCount_ && s >= windowFirst_ && s - windowFirst_ < windowCount_)) {
    // Fill the window with the run that starts here (sectors pending a write are read from
    // the pending set, whatever the window holds for them).
    std::size_t count = std::min<std::size_t>(std::max<std::size_t>(run, 1), kWindowBytes / sectorSize_);
    // The buffer is allocated once, on the first run of several sectors in a large enough file. If
    // memory is short, window_ stays null and the read goes straight to the device.
    if (!window_ && count > 1 && fileSize_ > kWindowFromFileSize) window_.reset(new (std::nothrow) std::uint8_t[kWindowBytes]);
    if (!window_ || count <= 1) {
      std::size_t got = 0;
      if (FAILED(device_->ReadAt(OffsetOf(s) + in, dst, n, &got)))
        return Status(STG_E_READFAULT, "the device refused a read", kNoNumber, s, OffsetOf(s) + in);
      if (got < n) std::memset(dst + got, 0, n - got);
      return S_OK;
    }
    // The read overwrites the buffer even if it then fails, so the old range is given up first.
    windowCount_ = 0;
    std::size_t got = 0;
    if (FAILED(device_->ReadAt(OffsetOf(s), window_.get(), count * sectorSize_, &got)))
      return Status(STG_E_READFAULT, "the device refused a read", kNoNumber, s, OffsetOf(s));
    windowFirst_ = s;
    windowCount_ = count;
    windowValid_ = got;
  }
  std::size_t at = (std::size_t)(s - windowFirst_) * sectorSize_ + in;
  std::size_t have = windowValid_ > at ? std::min(windowValid_ - at, n) : 0;
  std::memcpy(dst, window_.get() + at, have);
  if (have < n) std::memset(dst + have, 0, n - have);
  return S_OK;
}

Status SectorCache::ReadRun(std::uint32_t s, std::size_t count, std::uint8_t* dst) {
  std::size_t want = count * sectorSize_, got = 0;
  if (FAILED(device_->ReadAt(OffsetOf(s), dst, want, &got)))
    return Status(STG_E_READFAULT, "the device refused a read", kNoNumber, s, OffsetOf(s));
  if (got < want) std::memset(dst + got, 0, want - got);
  return S_OK;
}

Status SectorCache::Put(std::uint32_t s, const std::uint8_t* buf) {
  auto it = pending_.find(s);
  if (it == pending_.end()) {
    // The copy is made before the slot joins the map: running out of memory leaves no empty slot.
    std::vector<std::uint8_t> copy(buf, buf + sectorSize_);
    pending_.emplace(s, std::move(copy));
    pendingBytes_ += sectorSize_;
  } else {
    // Replacing a pending copy leaves pendingBytes_ as it is, since the size is the same.
    std::memcpy(it->second.data(), buf, sectorSize_);
  }
  // A failure here concerns the write-out: the sector itself has been taken in and stays pending.
  if (pendingBytes_ > kPendingLimit) return WritePending();
  return S_OK;
}

void SectorCache::Discard(std::uint32_t s) {
  auto it = pending_.find(s);
  if (it == pending_.end()) return;
  pendingBytes_ -= it->second.size();
  pending_.erase(it);
}

Status SectorCache::WritePending() {
  if (pending_.empty()) return S_OK;
  // Once written, these sectors leave pending_ and reads would fall through to the window, which
  // may hold their former bytes.
  DropWindow();
  std::vector<std::uint8_t> run;
  while (!pending_.empty()) {
    auto first = pending_.begin();
    auto it = first;
    std::uint32_t next = first->first;
    run.clear();
    // Gathers consecutive numbers up to 4 MiB: pending sectors 5, 6, 7 and 9 go out as one write
    // for 5 to 7 and another for 9.
    while (it != pending_.end() && it->first == next && run.size() < (4u << 20)) {
      run.insert(run.end(), it->second.begin(), it->second.end());
      ++next;
      ++it;
    }
    HRESULT hr = device_->WriteAt(OffsetOf(first->first), run.data(), run.size());
    // The run is still in pending_ at this point, but the recorded fault makes Publisher::Publish
    // refuse later commits.
    if (FAILED(hr)) return Fault(Status(hr, "writing fresh sectors failed", kNoNumber, first->first, OffsetOf(first->first)));
    // next is one past the run, so its offset is where the run ends.
    std::uint64_t end = OffsetOf(next);
    if (end > fileSize_) SetFileSize(end);
    pendingBytes_ -= run.size();
    pending_.erase(first, it);
  }
  pendingBytes_ = 0;
  return S_OK;
}

Status SectorCache::WriteHeader(const format::Header& h) {
  DropWindow();
  HRESULT hr = device_->WriteAt(0, &h, sizeof h);
  if (FAILED(hr)) return Fault(Status(hr, "writing the header failed", kNoNumber, kNoNumber, 0));
  if (fileSize_ < sizeof h) SetFileSize(sizeof h);
  return S_OK;
}

Status SectorCache::Barrier() {
  if (FAILED(device_->Flush())) return Fault(Status(STG_E_WRITEFAULT, "flushing the device failed"));
  return S_OK;
}

// Not recorded as a fault, so a later commit may try again.
Status SectorCache::CheckPath() {
  HRESULT hr = device_->CheckPath();
  if (FAILED(hr)) return Status(hr, "the path no longer names the file being saved");
  return S_OK;
}

Status SectorCache::Truncate(std::uint64_t size) {
  DropWindow();
  HRESULT hr = device_->SetSize(size);
  // fileSize_ keeps the old length, and no fault is recorded: a failed cut does not block later
  // commits.
  if (FAILED(hr)) return hr;
  SetFileSize(size);
  return S_OK;
}

}  // namespace tv::cfb
