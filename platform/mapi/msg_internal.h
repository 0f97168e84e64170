// Inner parts of the message-on-storage layer, shared by its source files.
//
// File layout served (a .msg compound file):
//   __properties_version1.0     header (32 bytes top-level message, 24 embedded message,
//                               8 recipient and attachment) then 16-byte entries:
//                               tag, flags, then the value (fixed-size types) or the
//                               stored size and 4 reserved bytes (stream-held types)
//   __substg1.0_TTTTTTTT        the value of a stream-held property (texts without terminator)
//   __substg1.0_TTTTTTTT-NNNNNNNN  value N of a multi-valued text or binary property; the
//                               stream __substg1.0_TTTTTTTT then holds their lengths
//   __recip_version1.0_#NNNNNNNN, __attach_version1.0_#NNNNNNNN  recipients and attachments
//   __substg1.0_3701000D        an embedded message inside an attachment
//
// Values are read lazily: opening an object reads only its property stream; each fetch reads the
// value streams it needs, and never one above kSingleFetchLimit bytes.
#pragma once
#include "tv/mapi.h"
#ifndef _WIN32
#include "tv/storage.h"
#endif
#include "tv/owners.h"
#include "tv/storage_read.h"
#include "tv/msg_format.h"
#include "tv/status.h"
#include "tv/utf.h"
#include "tv/zero_unit.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Wide literals in the element type of the storage names: WCHAR is wchar_t on Windows and
// char16_t elsewhere, both 16 bits.
#ifndef TVW
#ifdef _WIN32
#define TVW(s) L##s
#else
#define TVW(s) u##s
#endif
#endif

namespace tv::mapi {

extern std::atomic<long> g_liveObjects;

enum class ObjKind { Message, Embedded, Attachment, Recipient };

// The named-property map of a message tree (named.cpp).
struct NamedMap {
  struct Name {
    ULONG id = 0;
    GUID guid{};
    bool isString = false;
    ULONG lid = 0;
    WString name;
  };
  bool loaded = false;
  std::vector<Name> names;
  HRESULT Load(IStorage* root);
};

// What every object of one message tree shares: the caller's memory functions and allocator.
struct Context {
  IStorage* root = nullptr;   // the top-level message's storage (kept alive by that message)
  NamedMap names;
  LPALLOCATEBUFFER allocateBuffer = nullptr;
  LPALLOCATEMORE allocateMore = nullptr;
  LPFREEBUFFER freeBuffer = nullptr;
  bool commitStorage = true;  // false with IMSG_NO_ISTG_COMMIT
  bool writable = true;       // the storage was opened for writing
};

// Room for the bytes of one value read whole: it grows without clearing the bytes it adds (a
// read fills every byte it hands out), and keeps its size from value to value. The values of
// most objects fit the room it holds itself, and cost no allocation.
struct ReadRoom {
  ReadRoom() = default;
  ReadRoom(const ReadRoom&) = delete;
  ReadRoom& operator=(const ReadRoom&) = delete;
  // Room for `size` bytes (their former content not kept); null when memory runs out.
  std::uint8_t* Make(std::size_t size) noexcept {
    if (size <= capacity) return data;
    heap.reset();
    data = inline_;
    capacity = sizeof inline_;
    heap.reset(new (std::nothrow) std::uint8_t[size]);
    if (!heap) return nullptr;
    data = heap.get();
    capacity = size;
    return data;
  }
  std::uint8_t* data = inline_;
  std::size_t capacity = sizeof inline_;
  std::size_t size = 0;  // the bytes of the last read

 private:
  std::uint8_t inline_[2048];
  std::unique_ptr<std::uint8_t[]> heap;
};

// One property value as stored (or as it will be stored).
struct Raw {
  ULONG type = 0;                            // stored property type
  std::uint8_t fixed[8] = {};                // fixed-size single values, little-endian
  std::vector<std::uint8_t> bytes;           // stream-held single value; fixed-size multi-values
  std::vector<std::vector<std::uint8_t>> items;  // multi-valued texts and binaries
};

// A table with one row per property type, found by type in two loads: the rows are kept in
// order and `at` maps the type (its multi-valued flag and its base below 0x104) to row + 1.
template <class Row, std::size_t N>
struct TypeTable {
  static constexpr ULONG kBases = 0x104;  // PT_BINARY (0x102) is the largest base type
  Row rows[N];
  std::uint8_t at[2][kBases] = {};
  constexpr explicit TypeTable(const Row (&r)[N]) : rows{} {
    static_assert(N < 255);
    for (std::size_t i = 0; i < N; ++i) {
      rows[i] = r[i];
      at[(r[i].type & MV_FLAG) ? 1 : 0][r[i].type & ~ULONG(MV_FLAG)] = std::uint8_t(i + 1);
    }
  }
  const Row* Find(ULONG type) const {
    const ULONG base = type & ~ULONG(MV_FLAG);
    if (base >= kBases) return nullptr;
    const std::uint8_t i = at[(type & MV_FLAG) ? 1 : 0][base];
    return i ? &rows[i - 1] : nullptr;
  }
};

// Classification of property types.
// Value inside the property stream entry: PT_NULL, PT_I2, PT_LONG, PT_R4, PT_DOUBLE, PT_CURRENCY,
// PT_APPTIME, PT_ERROR, PT_BOOLEAN, PT_I8, PT_SYSTIME (a bit each in a mask: asked of every value).
inline bool IsFixedType(ULONG type) {
  constexpr std::uint32_t kFixed = (1u << PT_NULL) | (1u << PT_I2) | (1u << PT_LONG) | (1u << PT_R4) |
                                   (1u << PT_DOUBLE) | (1u << PT_CURRENCY) | (1u << PT_APPTIME) | (1u << PT_ERROR) |
                                   (1u << PT_BOOLEAN) | (1u << PT_I8);
  return type < 32 ? ((kFixed >> type) & 1) != 0 : type == PT_SYSTIME;
}
// PT_MV_STRING8, PT_MV_UNICODE, PT_MV_BINARY
inline bool IsMvVariableType(ULONG type) {
  return type == PT_MV_STRING8 || type == PT_MV_UNICODE || type == PT_MV_BINARY;
}
ULONG FixedElementSize(ULONG type);    // size of one element of a fixed type (0 if not fixed)

WString StreamName(ULONG tag);
// The two hexadecimal digits of every byte (text.cpp).
struct HexDigitPairs {
  WCHAR pair[256][2];
};
extern const HexDigitPairs kHexDigitPairs;
// The same name held without allocation, for the reads of values: the prefix, then the tag's
// eight digits from four look-ups.
struct ValueStreamName {
  explicit ValueStreamName(ULONG tag) {
    // The prefix copied from its place, not built first.
    static constexpr auto kPrefix = tv::msg::format::Units<WCHAR>(tv::msg::format::kValueStreamPrefix);
    static_assert(kPrefix.size() == 12);
    std::memcpy(text, kPrefix.c_str(), 12 * sizeof(WCHAR));
    std::memcpy(text + 12, kHexDigitPairs.pair[(tag >> 24) & 0xFF], 2 * sizeof(WCHAR));
    std::memcpy(text + 14, kHexDigitPairs.pair[(tag >> 16) & 0xFF], 2 * sizeof(WCHAR));
    std::memcpy(text + 16, kHexDigitPairs.pair[(tag >> 8) & 0xFF], 2 * sizeof(WCHAR));
    std::memcpy(text + 18, kHexDigitPairs.pair[tag & 0xFF], 2 * sizeof(WCHAR));
    text[20] = 0;
  }
  const WCHAR* c_str() const { return text; }
  WCHAR text[21];
};
WString StreamName(ULONG tag, ULONG index);
WString Ascii16(const char* s);

// Text conversions with the platform's code-page functions.
WString Decode8(const std::uint8_t* p, std::size_t n, UINT cp);   // up to the first NUL
std::string Encode8(const WString& s, UINT cp, bool* lossy);
WString DecodeUtf16Le(const std::uint8_t* p, std::size_t n);      // up to the first 0 unit
// The same pieces without a string of their own (the units before a text's first zero unit are
// tv::FindZeroUnit's): a copy of `units` UTF-16LE units into `out`, and the decoding of `len`
// 8-bit bytes (no NUL among them) into `out`, which has room for `len` units; the count decoded.
void CopyUtf16Le(WCHAR* out, const std::uint8_t* p, std::size_t units);
std::size_t Decode8Into(const std::uint8_t* p, std::size_t len, UINT cp, WCHAR* out);
std::vector<std::uint8_t> EncodeUtf16Le(const WString& s);

// Reads a whole stream of a storage; a missing element answers STG_E_FILENOTFOUND.
HRESULT ReadWholeStream(IStorage* stg, const WString& name, std::vector<std::uint8_t>& out);
// The same, unless the stream holds more than `limit` bytes: then nothing is read, *tooLarge is
// set and the answer is S_OK.
HRESULT ReadStreamUpTo(IStorage* stg, const WCHAR* name, ULONGLONG limit, std::vector<std::uint8_t>& out,
                       bool* tooLarge);
// The same through a storage's direct reads when `direct` is given (the storage's own
// ITvStorageRead), through `stg` otherwise.
HRESULT ReadStreamUpTo(IStorage* stg, tv::ITvStorageRead* direct, const WCHAR* name, ULONGLONG limit,
                       std::vector<std::uint8_t>& out, bool* tooLarge);
// The same into a ReadRoom (out.size is 0 when nothing was read).
HRESULT ReadStreamUpTo(IStorage* stg, tv::ITvStorageRead* direct, const WCHAR* name, ULONGLONG limit, ReadRoom& out,
                       bool* tooLarge);
HRESULT StreamSize(IStorage* stg, const WString& name, ULONGLONG& size);

// The property core shared by messages, attachments and recipients.
// An allocator whose default construction leaves a trivial element as it is: a vector grown
// with resize() is then filled once, by its owner, not cleared first.
template <class T>
struct FillLaterAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = FillLaterAllocator<U>;
  };
  FillLaterAllocator() = default;
  template <class U>
  FillLaterAllocator(const FillLaterAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    static_assert(std::is_trivially_default_constructible_v<U>);
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

class PropCore {
 public:
  // Trivial, so that the entries of a property stream are made in one pass over its bytes;
  // `Prop p{}` gives a cleared one.
  // The first 16 bytes are laid out as an entry of the property stream (tag, flags, value).
  struct Prop {
    ULONG tag;           // current tag
    ULONG flags;         // entry flags
    std::uint8_t entry[8];  // the entry's value bytes as in the file
    ULONG fileTag;       // tag of the entry in the file (0: not in the file yet)
    const Raw* pending;  // changed value, not yet saved (held by the core's pendings_); null if none
  };
  using PropList = std::vector<Prop, FillLaterAllocator<Prop>>;

  PropCore(IStorage* stg, ObjKind kind, std::shared_ptr<Context> ctx, UINT inheritedCodePage);
  ~PropCore();
  PropCore(const PropCore&) = delete;
  PropCore& operator=(const PropCore&) = delete;

  HRESULT Load();  // reads the property stream (an absent one gives an empty object)
  // The code of damage found in the property stream, told on standard error when
  // TRELVANE_STORAGE_DIAG asks for it.
  HRESULT Damaged(const tv::Status& damage);

  IStorage* Storage() const { return stg_.get(); }
  // The storage's direct reads, when it has them (asked once).
  tv::ITvStorageRead* Direct();
  ObjKind Kind() const { return kind_; }
  UINT CodePage() const { return codePage_; }
  const std::shared_ptr<Context>& Ctx() const { return ctx_; }
  const PropList& Props() const { return props_; }
  const Prop* Find(ULONG id) const;

  // GetProps: fills a buffer made with the context's allocator.
  HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values);
  // Fills `out` (already allocated; `root` for MAPIAllocateMore) with the value of `wanted`
  // (type PT_UNSPECIFIED: the stored type, texts as `flags` say). Answers false for PT_ERROR.
  bool FillValue(ULONG wanted, ULONG flags, SPropValue& out, void* root);
  HRESULT GetPropList(ULONG flags, LPSPropTagArray* list);
  HRESULT SetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems);
  HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems);
  // Writes changes into the storage (no commit). Sets *changing once it may have changed the
  // storage: a failure after that leaves the storage part written.
  HRESULT Save(bool* changing = nullptr);
  bool Dirty() const;
  // Opens a value as a read-only stream.
  HRESULT OpenValueStream(ULONG tag, IStream** out);
  // Loads the stored value of a property (pending or from the file). sizeOnly: fills only the
  // stored size into `size` without reading data.
  HRESULT LoadRaw(const Prop& p, Raw& raw);
  HRESULT StoredSize(const Prop& p, ULONGLONG& size);

 private:
  // What a save writes, made before the storage is changed.
  struct SavePlan {
    struct Write {
      WString name;
      std::vector<std::uint8_t> bytes;
      const std::vector<std::uint8_t>* held;  // the bytes when another owner holds them
    };
    std::vector<WString> removals;  // streams to destroy, first
    std::vector<Write> writes;      // then streams to write, the property stream last
  };
  // Adds what saving `p` writes to the plan and sets its entry bytes.
  HRESULT PlanProp(Prop& p, SavePlan& plan);
  // Adds the names of the streams holding the value of `tag` found in the storage.
  HRESULT FindStreams(ULONG tag, std::vector<WString>& names);
  HRESULT MakeRaw(const SPropValue& v, Raw& raw, SCODE& problem);

  tv::ComPtr<IStorage> stg_;  // the object's storage, kept open while the object lives
  tv::ComPtr<tv::ITvStorageRead> direct_;
  bool directAsked_ = false;
  ObjKind kind_;
  std::shared_ptr<Context> ctx_;
  UINT codePage_;
  std::array<std::uint8_t, 32> header_{};  // the first HeaderSize(kind_) bytes are the header
  std::vector<std::uint8_t> trailing_;
  PropList props_;
  std::vector<ULONG> removed_;  // file tags whose streams go at the next save
  // The changed values the entries point to, until a save writes them; a value replaced or
  // deleted before that goes at once.
  std::vector<std::unique_ptr<Raw>> pendings_;
  void DropPending(const Raw* raw);
  bool structureChanged_ = false;
};

size_t HeaderSize(ObjKind kind);

// The columns of a table: the tags in order, up to kHeld of them held in place (the default
// columns and most column sets a caller gives), more in a block of their own.
class Columns {
 public:
  static constexpr std::size_t kHeld = 16;
  Columns() = default;
  Columns(std::initializer_list<ULONG> tags) { Assign(tags.begin(), tags.size()); }
  Columns(const Columns& other) { Assign(other.data(), other.size()); }
  Columns& operator=(const Columns& other) {
    if (this != &other) Assign(other.data(), other.size());
    return *this;
  }
  // The `n` tags at `tags` in place of these; std::bad_alloc leaves these as they were.
  void Assign(const ULONG* tags, std::size_t n) {
    if (n > kHeld) {
      std::unique_ptr<ULONG[]> block(new ULONG[n]);
      std::memcpy(block.get(), tags, n * sizeof(ULONG));
      large_ = std::move(block);
    } else {
      large_.reset();
      if (n) std::memcpy(held_, tags, n * sizeof(ULONG));
    }
    size_ = n;
  }
  const ULONG* data() const { return large_ ? large_.get() : held_; }
  std::size_t size() const { return size_; }
  ULONG operator[](std::size_t i) const { return data()[i]; }
  const ULONG* begin() const { return data(); }
  const ULONG* end() const { return data() + size_; }

 private:
  ULONG held_[kHeld];
  std::unique_ptr<ULONG[]> large_;
  std::size_t size_ = 0;
};

// Builds the table interface over a fixed list of rows made on demand.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual ULONG RowCount() const = 0;
  // Fills row `i` with `cols` into a fresh buffer of the context.
  virtual HRESULT MakeRow(ULONG i, const Columns& cols, ULONG flags, SRow& row) = 0;
};
HRESULT CreateTable(std::unique_ptr<RowSource> rows, const Columns& defaultCols, ULONG flags, IMAPITable** out);

HRESULT GetNamesFromIds(Context& ctx, LPSPropTagArray* tags, LPGUID setGuid, ULONG flags, ULONG* count,
                        LPMAPINAMEID** out);
HRESULT GetIdsFromNames(Context& ctx, ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out);

// Read-only streams given by OpenProperty.
HRESULT CreateMemoryStream(std::vector<std::uint8_t> data, IStream** out);
HRESULT CreatePassThroughStream(IStorage* owner, IStream* inner, IStream** out);

// Object constructors.
HRESULT CreateMessageObject(IStorage* stg, ObjKind kind, std::shared_ptr<Context> ctx, LPMALLOC malloc,
                            UINT inheritedCodePage, MSGCALLRELEASE* callback, ULONG callerData,
                            IUnknown* parent, IMessage** out);
HRESULT CreateAttachObject(IStorage* stg, std::shared_ptr<Context> ctx, UINT codePage, IUnknown* parent,
                           ULONG number, IAttach** out);

// A numbered sub-storage (an attachment's or a recipient's): its number and its name as the
// file spells it, held in place (a prefix of at most 64 units and eight hex digits).
struct NumberedStorage {
  static constexpr std::size_t kMaxName = 64 + 8;
  NumberedStorage(ULONG num, const WCHAR* text, std::size_t len) : number(num) {
    std::memcpy(name, text, len * sizeof(WCHAR));
    name[len] = 0;
  }
  ULONG number;
  WCHAR name[kMaxName + 1];
};

// Lists the numbered sub-storages whose names begin with `prefix` ("__attach_version1.0_#"),
// sorted by number.
HRESULT ListNumbered(IStorage* stg, const char* prefix, std::vector<NumberedStorage>& out);

}  // namespace tv::mapi
