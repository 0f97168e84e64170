// Little-endian bytes of the binary formats (compound files, property streams, named-property
// maps, log entries), read and written through one set of functions whatever the host's byte
// order:
//
//   * Load16/32/64 and Store16/32/64: unchecked loads and stores at a pointer, for structures
//     already checked to fit (one size check, then fields at fixed offsets). Each is one unaligned
//     memory access on a little-endian host.
//   * Le16/Le32/Le64: the same as fields of an on-disk structure laid over a byte buffer
//     (alignment 1, get()/set()).
//   * Fits(size, offset, n): whether n bytes at offset lie within size bytes, without ever
//     computing offset + n (which wraps size_t for hostile offsets, on 32-bit builds soonest).
//   * Read16/32/64(data, size, offset): a checked load at an offset, std::nullopt when it does not
//     fit.
//   * Reader: a cursor over a span of bytes. Every read is checked against the bytes that exist;
//     the first one that does not fit marks the reader failed (sticky), returns 0 or an empty view,
//     leaves the cursor where it was and records the offset it was tried at. Later reads fail too,
//     so a run of reads can be checked once at the end.
//   * BasicWriter: appends little-endian values to a byte container (std::vector<uint8_t>,
//     std::string, ...) and stores values over bytes it already holds (checked).
//   * SpanWriter: writes into a buffer of fixed size with the Reader's rules (no allocation).
//   * LoadUnits16/StoreUnits16: UTF-16 text (any 16-bit unit type) from and to its little-endian
//     bytes, two a unit: one copy on a little-endian host.
//
// No exceptions, no allocation but a BasicWriter's container; usable in every layer and in both
// builds (POSIX and the 32-bit Windows DLL).
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace tv::bytes {

// ---- unchecked loads and stores ------------------------------------------------------------------

namespace detail {
inline std::uint8_t Swap(std::uint8_t v) { return v; }
inline std::uint16_t Swap(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t Swap(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t Swap(std::uint64_t v) { return __builtin_bswap64(v); }
template <class T>
inline T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native != std::endian::little) v = Swap(v);
  return v;
}
template <class T>
inline void Store(void* p, T v) {
  if constexpr (std::endian::native != std::endian::little) v = Swap(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace detail

inline std::uint16_t Load16(const void* p) { return detail::Load<std::uint16_t>(p); }
inline std::uint32_t Load32(const void* p) { return detail::Load<std::uint32_t>(p); }
inline std::uint64_t Load64(const void* p) { return detail::Load<std::uint64_t>(p); }
inline void Store16(void* p, std::uint16_t v) { detail::Store(p, v); }
inline void Store32(void* p, std::uint32_t v) { detail::Store(p, v); }
inline void Store64(void* p, std::uint64_t v) { detail::Store(p, v); }

// ---- fields of on-disk structures ------------------------------------------------------------------

struct Le16 {
  std::uint8_t b[2];
  std::uint16_t get() const { return Load16(b); }
  void set(std::uint16_t v) { Store16(b, v); }
};
struct Le32 {
  std::uint8_t b[4];
  std::uint32_t get() const { return Load32(b); }
  void set(std::uint32_t v) { Store32(b, v); }
};
struct Le64 {
  std::uint8_t b[8];
  std::uint64_t get() const { return Load64(b); }
  void set(std::uint64_t v) { Store64(b, v); }
};
static_assert(sizeof(Le16) == 2 && sizeof(Le32) == 4 && sizeof(Le64) == 8);
static_assert(alignof(Le16) == 1 && alignof(Le32) == 1 && alignof(Le64) == 1);

// ---- UTF-16 text as bytes ------------------------------------------------------------------------

// The n code units of the 2n bytes at p into out[0, n). Unit is any 16-bit type (char16_t, WCHAR,
// std::uint16_t); the bytes need no alignment.
template <class Unit>
inline void LoadUnits16(const void* p, std::size_t n, Unit* out) {
  static_assert(sizeof(Unit) == 2, "16-bit code units");
  if constexpr (std::endian::native == std::endian::little) {
    if (n) std::memcpy(out, p, 2 * n);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Unit>(Load16(static_cast<const std::uint8_t*>(p) + 2 * i));
  }
}
// The n code units at s as 2n bytes at p.
template <class Unit>
inline void StoreUnits16(void* p, const Unit* s, std::size_t n) {
  static_assert(sizeof(Unit) == 2, "16-bit code units");
  if constexpr (std::endian::native == std::endian::little) {
    if (n) std::memcpy(p, s, 2 * n);
  } else {
    for (std::size_t i = 0; i < n; ++i) Store16(static_cast<std::uint8_t*>(p) + 2 * i, static_cast<std::uint16_t>(s[i]));
  }
}

// ---- checked access at an offset -------------------------------------------------------------------

// True when the n bytes at `offset` lie within the first `size` bytes.
constexpr bool Fits(std::size_t size, std::size_t offset, std::size_t n) { return offset <= size && n <= size - offset; }

inline std::optional<std::uint16_t> Read16(const void* data, std::size_t size, std::size_t offset) {
  if (!Fits(size, offset, 2)) return std::nullopt;
  return Load16(static_cast<const std::uint8_t*>(data) + offset);
}
inline std::optional<std::uint32_t> Read32(const void* data, std::size_t size, std::size_t offset) {
  if (!Fits(size, offset, 4)) return std::nullopt;
  return Load32(static_cast<const std::uint8_t*>(data) + offset);
}
inline std::optional<std::uint64_t> Read64(const void* data, std::size_t size, std::size_t offset) {
  if (!Fits(size, offset, 8)) return std::nullopt;
  return Load64(static_cast<const std::uint8_t*>(data) + offset);
}

// ---- the reader --------------------------------------------------------------------------------------

class Reader {
 public:
  Reader() = default;
  Reader(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(data ? size : 0) {}
  explicit Reader(std::span<const std::uint8_t> data) : Reader(data.data(), data.size()) {}

  std::size_t size() const { return size_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }
  // True when at least n bytes remain (and no read has failed).
  bool has(std::size_t n) const { return !failed_ && n <= size_ - pos_; }
  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // Where the first failed read, skip or seek was tried (meaningful once failed()).
  std::size_t failedAt() const { return failedAt_; }
  const std::uint8_t* data() const { return data_; }

  std::uint8_t U8() { return Fixed<std::uint8_t>(); }
  std::uint16_t U16() { return Fixed<std::uint16_t>(); }
  std::uint32_t U32() { return Fixed<std::uint32_t>(); }
  std::uint64_t U64() { return Fixed<std::uint64_t>(); }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }

  // The next n bytes as a view into the data (empty when they are not all there).
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    if (!Take(n)) return {};
    return {data_ + pos_ - n, n};
  }
  // Copies the next n bytes to out; on failure out is left as it was.
  bool Copy(void* out, std::size_t n) {
    if (!Take(n)) return false;
    if (n) std::memcpy(out, data_ + pos_ - n, n);
    return true;
  }
  bool Skip(std::size_t n) { return Take(n); }
  // Moves the cursor to an absolute offset (at most size()).
  bool Seek(std::size_t offset) {
    if (failed_) return false;
    if (offset > size_) return Fail(offset);
    pos_ = offset;
    return true;
  }
  // A reader over the next n bytes (its offsets start at 0); this reader moves past them.
  Reader Sub(std::size_t n) {
    if (!Take(n)) {
      Reader r;
      r.failed_ = true;
      return r;
    }
    return Reader(data_ + pos_ - n, n);
  }

 private:
  bool Fail(std::size_t at) {
    if (!failed_) failedAt_ = at;
    failed_ = true;
    return false;
  }
  bool Take(std::size_t n) {
    if (failed_) return false;
    if (n > size_ - pos_) return Fail(pos_);
    pos_ += n;
    return true;
  }
  template <class T>
  T Fixed() {
    if (!Take(sizeof(T))) return 0;
    return detail::Load<T>(data_ + pos_ - sizeof(T));
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t failedAt_ = 0;
  bool failed_ = false;
};

// ---- the writer --------------------------------------------------------------------------------------

// Appends to a container of bytes (value type of size 1 with resize(), size() and operator[]).
template <class Buffer>
class BasicWriter {
  static_assert(sizeof(typename Buffer::value_type) == 1, "a container of bytes");

 public:
  explicit BasicWriter(Buffer& out) : out_(out) {}

  std::size_t size() const { return out_.size(); }

  void U8(std::uint8_t v) { out_.push_back(static_cast<typename Buffer::value_type>(v)); }
  void U16(std::uint16_t v) { Store16(Grow(2), v); }
  void U32(std::uint32_t v) { Store32(Grow(4), v); }
  void U64(std::uint64_t v) { Store64(Grow(8), v); }
  void Bytes(const void* p, std::size_t n) {
    if (n) std::memcpy(Grow(n), p, n);
  }
  void Zeros(std::size_t n) {
    if (n) std::memset(Grow(n), 0, n);
  }
  // n UTF-16 code units, two bytes each.
  template <class Unit>
  void Units16(const Unit* s, std::size_t n) {
    if (n) StoreUnits16(Grow(2 * n), s, n);
  }

  // Stores over bytes already written; false, with nothing changed, when they are not all there.
  bool Store16At(std::size_t offset, std::uint16_t v) { return At(offset, 2, [&](void* p) { Store16(p, v); }); }
  bool Store32At(std::size_t offset, std::uint32_t v) { return At(offset, 4, [&](void* p) { Store32(p, v); }); }
  bool Store64At(std::size_t offset, std::uint64_t v) { return At(offset, 8, [&](void* p) { Store64(p, v); }); }

 private:
  void* Grow(std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n);
    return &out_[at];
  }
  template <class F>
  bool At(std::size_t offset, std::size_t n, F store) {
    if (!Fits(out_.size(), offset, n)) return false;
    store(&out_[offset]);
    return true;
  }

  Buffer& out_;
};

template <class Buffer>
BasicWriter(Buffer&) -> BasicWriter<Buffer>;

// Writes into a buffer of fixed size from its start, with the Reader's rules: a write that does not
// fit marks the writer failed (sticky), writes nothing and records the offset it was tried at.
class SpanWriter {
 public:
  SpanWriter(void* data, std::size_t size) : data_(static_cast<std::uint8_t*>(data)), size_(data ? size : 0) {}
  explicit SpanWriter(std::span<std::uint8_t> data) : SpanWriter(data.data(), data.size()) {}

  std::size_t size() const { return size_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }
  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  std::size_t failedAt() const { return failedAt_; }

  bool U8(std::uint8_t v) { return Put(v); }
  bool U16(std::uint16_t v) { return Put(v); }
  bool U32(std::uint32_t v) { return Put(v); }
  bool U64(std::uint64_t v) { return Put(v); }
  bool Bytes(const void* p, std::size_t n) {
    std::uint8_t* at = Take(n);
    if (!at) return false;
    if (n) std::memcpy(at, p, n);
    return true;
  }
  bool Zeros(std::size_t n) {
    std::uint8_t* at = Take(n);
    if (!at) return false;
    // Up to the cursor rather than n bytes: the same bytes, and a bound the compiler sees is
    // within the buffer (a memset of a huge constant n draws a warning on a path never taken).
    std::fill(at, data_ + pos_, std::uint8_t(0));
    return true;
  }

 private:
  std::uint8_t* Take(std::size_t n) {
    if (failed_) return nullptr;
    if (n > size_ - pos_) {
      failed_ = true;
      failedAt_ = pos_;
      return nullptr;
    }
    pos_ += n;
    return data_ + pos_ - n;
  }
  template <class T>
  bool Put(T v) {
    std::uint8_t* at = Take(sizeof(T));
    if (!at) return false;
    detail::Store(at, v);
    return true;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t failedAt_ = 0;
  bool failed_ = false;
};

}  // namespace tv::bytes
