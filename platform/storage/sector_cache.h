// The sector layer of a compound file: it owns the byte device, knows the sector size and the
// file's length, holds the fresh sectors that are written but not yet on the device, and keeps
// one read window of neighbouring sectors so that many small reads of a stream cost one device
// read per window.
//
// Rules it keeps for the commit protocol (cfb.h): it writes only the sectors handed to Put (the
// engine hands it fresh sectors only, never one of the published state), and only in
// WritePending or when the fresh sectors exceed kPendingLimit; the header goes out only through
// WriteHeader.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "backing.h"
#include "format.h"
#include "status.h"

namespace tv::cfb {

class SectorCache {
 public:
  static constexpr std::size_t kPendingLimit = 8u << 20;  // fresh-sector bytes held before they are written
  static constexpr std::size_t kWindowBytes = 64u << 10;  // the read window
  // Smaller files are read through the device's own cache of whole 64 KiB blocks: the window
  // serves larger ones only.
  static constexpr std::uint64_t kWindowFromFileSize = 4u << 20;

  explicit SectorCache(std::unique_ptr<Backing> device) : device_(std::move(device)) {}

  Backing& device() { return *device_; }
  void SetShift(unsigned shift) {
    shift_ = shift;
    sectorSize_ = 1u << shift;
    DropWindow();
  }
  unsigned shift() const { return shift_; }
  unsigned sectorSize() const { return sectorSize_; }
  std::uint64_t OffsetOf(std::uint32_t s) const { return format::SectorOffset(s, shift_); }

  // The length of the file as the engine knows it, and the sectors that start before its end
  // (the last one possibly cut short).
  std::uint64_t fileSize() const { return fileSize_; }
  void SetFileSize(std::uint64_t size);
  std::uint32_t sectorsInFile() const { return sectorsInFile_; }

  // A whole sector: the fresh copy when one is pending, else the device's bytes (bytes past the
  // end of the file read as zeros).
  Status ReadSector(std::uint32_t s, std::uint8_t* buf);
  // Bytes [in, in + n) of sector s (n <= sector size - in). `run` tells how many sectors from s
  // on follow each other both in the chain being read and in the file: the window is filled
  // with at most that many.
  Status ReadPart(std::uint32_t s, unsigned in, std::uint8_t* dst, std::size_t n, std::size_t run);
  // `count` whole sectors from s, neighbours in the file, none of them pending: one device read.
  Status ReadRun(std::uint32_t s, std::size_t count, std::uint8_t* dst);
  bool IsPending(std::uint32_t s) const { return !pending_.empty() && pending_.count(s) != 0; }
  // Bytes [in, in + n) from sector s on (the sectors that follow it in the file, as far as n
  // reaches) where the device keeps them (Backing::Resident), unless one of those sectors is
  // pending a write; null otherwise (read them through ReadPart, ReadSector or ReadRun).
  const std::uint8_t* Resident(std::uint32_t s, unsigned in, std::size_t n) {
    if (!pending_.empty()) {
      const std::uint64_t last = (std::uint64_t)s + (in + n - 1) / sectorSize_;
      auto it = pending_.lower_bound(s);
      if (it != pending_.end() && it->first <= last) return nullptr;
    }
    return device_->Resident(OffsetOf(s) + in, n);
  }
  // The piece of the file that the device keeps in place (Backing::ResidentPiece) holding the
  // first byte of sector s, while no sector is pending a write; null otherwise.
  const std::uint8_t* ResidentPiece(std::uint32_t s, std::uint64_t* start, std::size_t* bytes) {
    if (!pending_.empty()) return nullptr;
    return device_->ResidentPiece(OffsetOf(s), start, bytes);
  }
  // Whether the read window holds sector s (ReadPart then reads it from there, unless pending).
  bool InWindow(std::uint32_t s) const { return windowCount_ && s >= windowFirst_ && s - windowFirst_ < windowCount_; }

  // Holds the new content of fresh sector s (written by WritePending, or at once when the
  // pending bytes exceed the limit).
  Status Put(std::uint32_t s, const std::uint8_t* buf);
  // Forgets a pending sector (it was freed before it reached the device).
  void Discard(std::uint32_t s);
  // Writes every pending sector, neighbours coalesced into one write. A sector leaves the
  // pending set only once it is written, so a failed call can be repeated.
  Status WritePending();
  Status WriteHeader(const format::Header& h);
  Status Barrier();  // the device's flush (fdatasync for a file)
  // S_OK while the path the file was opened by still names it (STG_E_NOTCURRENT otherwise).
  Status CheckPath();
  // Cuts the file to `size` bytes (only after a publication: what lies past it is free).
  Status Truncate(std::uint64_t size);
  // The first write or flush of the device that failed (S_OK while none has). After a failed
  // flush the kernel may have dropped the data it could not write, and a later flush that
  // succeeds does not bring it back: nothing written since the last publication can be trusted.
  const Status& fault() const { return fault_; }

 private:
  void DropWindow() { windowCount_ = 0; }
  Status Fault(const Status& st) {
    if (fault_.ok()) fault_ = st;
    return st;
  }

  std::unique_ptr<Backing> device_;
  unsigned shift_ = 9;
  unsigned sectorSize_ = 512;
  std::uint64_t fileSize_ = 0;
  std::uint32_t sectorsInFile_ = 0;
  // Fresh sectors by number.
  std::map<std::uint32_t, std::vector<std::uint8_t>> pending_;
  std::size_t pendingBytes_ = 0;
  // The read window: windowCount_ sectors from windowFirst_, as the device holds them.
  std::unique_ptr<std::uint8_t[]> window_;
  std::uint32_t windowFirst_ = 0;
  std::size_t windowCount_ = 0;
  std::size_t windowValid_ = 0;  // bytes of the window that the file holds (fewer at its end)
  Status fault_;
};

}  // namespace tv::cfb
