// The on-disk structures of a compound file, declared once: the 512-byte header, the 128-byte
// directory entry and the special sector numbers. The engine, the hostile-input tests and the
// fuzzers all read and patch files through these declarations, never through raw offsets.
//
// Every multi-byte field is little-endian on disk whatever the host: fields are byte arrays with
// get()/set(), so a structure can be laid over any byte buffer (alignment 1) and copied with
// memcpy (tv/bytes.h). The static_asserts below pin the size and the offset of every field.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tv/bytes.h"

namespace tv::cfb::format {

// Fields are the little-endian field types of tv/bytes.h; arrays of sector numbers (FAT,
// mini-FAT and DIFAT sectors) are read and written with its Load32/Store32.
using tv::bytes::Le16;
using tv::bytes::Le32;
using tv::bytes::Le64;

// ---- sector numbers ----------------------------------------------------------------------------
inline constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;  // highest number of a real sector
inline constexpr std::uint32_t kDifatSectorMark = 0xFFFFFFFC;   // FAT value of a DIFAT sector
inline constexpr std::uint32_t kFatSectorMark = 0xFFFFFFFD;     // FAT value of a FAT sector
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;           // no sibling / child entry

inline constexpr std::uint32_t kMiniSectorSize = 64;
inline constexpr std::uint32_t kMiniStreamCutoff = 4096;  // streams below it live in the mini stream
inline constexpr std::size_t kHeaderDifatEntries = 109;   // FAT sector numbers held in the header
inline constexpr std::size_t kHeaderSize = 512;
inline constexpr std::size_t kEntrySize = 128;
inline constexpr std::size_t kMaxNameUnits = 31;          // UTF-16 units of a name, terminator aside

inline constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
inline constexpr std::uint8_t kOldSignature[8] = {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0x0E};
inline constexpr std::uint16_t kByteOrderMark = 0xFFFE;
inline constexpr std::uint16_t kMinorVersion = 0x3E;
inline constexpr std::uint16_t kMiniSectorShift = 6;

// ---- the header: the first 512 bytes of the file ---------------------------------------------------
struct Header {
  std::uint8_t signature[8];
  std::uint8_t clsid[16];              // zero
  Le16 minorVersion;                   // 0x3E
  Le16 majorVersion;                   // 3 (512-byte sectors) or 4 (4096-byte sectors)
  Le16 byteOrder;                      // 0xFFFE
  Le16 sectorShift;                    // 9 or 12
  Le16 miniSectorShift;                // 6
  std::uint8_t reserved[6];
  Le32 directorySectorCount;           // version 4 only; 0 in version 3
  Le32 fatSectorCount;
  Le32 firstDirectorySector;
  Le32 transactionSignature;
  Le32 miniStreamCutoff;               // 4096
  Le32 firstMiniFatSector;
  Le32 miniFatSectorCount;
  Le32 firstDifatSector;
  Le32 difatSectorCount;
  Le32 difat[kHeaderDifatEntries];     // the first 109 FAT sector numbers
};
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, signature) == 0x00);
static_assert(offsetof(Header, clsid) == 0x08);
static_assert(offsetof(Header, minorVersion) == 0x18);
static_assert(offsetof(Header, majorVersion) == 0x1A);
static_assert(offsetof(Header, byteOrder) == 0x1C);
static_assert(offsetof(Header, sectorShift) == 0x1E);
static_assert(offsetof(Header, miniSectorShift) == 0x20);
static_assert(offsetof(Header, reserved) == 0x22);
static_assert(offsetof(Header, directorySectorCount) == 0x28);
static_assert(offsetof(Header, fatSectorCount) == 0x2C);
static_assert(offsetof(Header, firstDirectorySector) == 0x30);
static_assert(offsetof(Header, transactionSignature) == 0x34);
static_assert(offsetof(Header, miniStreamCutoff) == 0x38);
static_assert(offsetof(Header, firstMiniFatSector) == 0x3C);
static_assert(offsetof(Header, miniFatSectorCount) == 0x40);
static_assert(offsetof(Header, firstDifatSector) == 0x44);
static_assert(offsetof(Header, difatSectorCount) == 0x48);
static_assert(offsetof(Header, difat) == 0x4C);

// ---- a directory entry: 128 bytes, sectorSize / 128 of them per directory sector --------------------
enum EntryType : std::uint8_t { kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5 };
enum EntryColor : std::uint8_t { kRed = 0, kBlack = 1 };

struct DirectoryEntry {
  Le16 name[32];                       // UTF-16, terminated (at most 31 units before it)
  Le16 nameBytes;                      // bytes of the name with its terminator: (units + 1) * 2
  std::uint8_t type;                   // EntryType
  std::uint8_t color;                  // EntryColor
  Le32 leftSibling;
  Le32 rightSibling;
  Le32 child;                          // root of the children's tree (storages)
  std::uint8_t clsid[16];
  Le32 stateBits;
  Le64 creationTime;
  Le64 modifiedTime;
  Le32 startSector;                    // first sector (or mini sector) of a stream; of the mini stream for the root
  Le64 streamSize;                     // version 3 files: only the low 32 bits count
};
static_assert(sizeof(DirectoryEntry) == kEntrySize);
static_assert(offsetof(DirectoryEntry, name) == 0x00);
static_assert(offsetof(DirectoryEntry, nameBytes) == 0x40);
static_assert(offsetof(DirectoryEntry, type) == 0x42);
static_assert(offsetof(DirectoryEntry, color) == 0x43);
static_assert(offsetof(DirectoryEntry, leftSibling) == 0x44);
static_assert(offsetof(DirectoryEntry, rightSibling) == 0x48);
static_assert(offsetof(DirectoryEntry, child) == 0x4C);
static_assert(offsetof(DirectoryEntry, clsid) == 0x50);
static_assert(offsetof(DirectoryEntry, stateBits) == 0x60);
static_assert(offsetof(DirectoryEntry, creationTime) == 0x64);
static_assert(offsetof(DirectoryEntry, modifiedTime) == 0x6C);
static_assert(offsetof(DirectoryEntry, startSector) == 0x74);
static_assert(offsetof(DirectoryEntry, streamSize) == 0x78);

// Views of the structures inside a byte buffer (the caller checks that the bytes exist).
inline Header* HeaderAt(void* p) { return static_cast<Header*>(p); }
inline const Header* HeaderAt(const void* p) { return static_cast<const Header*>(p); }
inline DirectoryEntry* EntryAt(void* p) { return static_cast<DirectoryEntry*>(p); }
inline const DirectoryEntry* EntryAt(const void* p) { return static_cast<const DirectoryEntry*>(p); }

// File offset of regular sector n for a sector shift (the header fills the first sector).
inline constexpr std::uint64_t SectorOffset(std::uint32_t n, unsigned shift) { return ((std::uint64_t)n + 1) << shift; }

}  // namespace tv::cfb::format
