// The in-memory property store of one open message.
//
// TagNameTable: the eleven property names a host variable may use, with their tags and
//   read-only marks.
// _SPropValue_t: a property value (an SPropValue) that knows whether it owns the text it points
//   to. It borrows by default: a value copied from the property array the message returned at
//   opening points into that array, which the navigator keeps alive. It owns its text when its
//   tag is TAG_ATTACHMENTS (every copy duplicates the text) or when the text was given by
//   SetString. Copying an owning _SPropValue_t duplicates the text, so no two values ever own
//   the same block; clearing or destroying releases only an owned text.
// Tag: one store entry: a value with its read-only and changed flags.
// TagFinder: the entries in the order they were added. Lookups compare property ids only, so a
//   text row also finds a property delivered as PT_STRING8; TAG_ATTACHMENTS matches only itself.
//   An index built while the entries are added maps each property id to its first entry, so a
//   look-up does not walk the entries: an entry's property id never changes once it is added
//   (SetProp keeps it), so the index stays right however the values change. The values the open
//   fetched are not copied into entries as they are added (AddProps): reads answer from the
//   fetched array itself, and the entries are made, all at once, only when the store is first
//   walked, searched for an entry (Find) or written.
//
// The store catches no allocation failure: std::bad_alloc reaches the caller, and entries
// completed before it stay.
#pragma once
#include "win32.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// The pseudo tag of the attachment names (a UTF-16 text, one long file name per line).
constexpr ULONG TAG_ATTACHMENTS = 0xFFFFFFFE;
// LookupName's answer when no row matches.
constexpr ULONG TAG_NOT_FOUND = 0xFFFFFFFF;

struct TagNameRow {
  ULONG tag;
  WCHAR name[50];
  LONG readOnly;  // 0 or 1
};
constexpr int TAG_NAME_ROWS = 11;
extern const TagNameRow TagNameTable[TAG_NAME_ROWS];

class Tag;

class _SPropValue_t : public SPropValue {
 public:
  _SPropValue_t() : SPropValue() { ZeroValue(); }  // tag 0, all value bytes 0
  // Assign(value). Inline: the open makes one of these for every fetched property.
  explicit _SPropValue_t(const SPropValue& value) : SPropValue(value) {
    if (value.ulPropTag == TAG_ATTACHMENTS) OwnAttachmentsCopy();
  }
  _SPropValue_t(const _SPropValue_t& other);        // duplicates an owned text
  explicit _SPropValue_t(const Tag& entry);         // a copy of the entry's value, as above
  _SPropValue_t& operator=(const _SPropValue_t& other);
  virtual ~_SPropValue_t() {
    if (m_owned != Owned::None) ReleaseText();
  }

  // Copies tag, alignment word and value of a plain SPropValue, clearing what was here first.
  // A TAG_ATTACHMENTS text is duplicated and owned; any other pointer is borrowed.
  void Assign(const SPropValue& value);
  // Releases an owned text; tag and value become zero.
  void Clear();
  // Clears, then stores an owned copy of the zero-terminated `text` (null = empty) under `tag`.
  void SetString(const WCHAR* text, ULONG tag);
  // Clears, then stores an owned copy of `value`'s text (PT_UNICODE or PT_STRING8; a null
  // pointer becomes the empty text) under `value`'s tag. Other types are assigned as Assign does.
  void AssignOwned(const SPropValue& value);

  bool OwnsText() const { return m_owned != Owned::None; }

 private:
  enum class Owned : unsigned char { None, Wide, Narrow };
  void CopyFrom(const _SPropValue_t& other);
  void ZeroValue();
  // Replaces the borrowed text pointer with an owned copy of the text (TAG_ATTACHMENTS).
  void OwnAttachmentsCopy();
  // Releases the owned text, leaving the value as it is.
  void ReleaseText();
  Owned m_owned = Owned::None;
};

class Tag {
 public:
  Tag() = default;
  explicit Tag(const SPropValue& value) : m_value(value) {}

  _SPropValue_t m_value;
  bool m_readOnly = false;  // the entry refuses writes
  bool m_changed = false;   // written by the host since opening; the next save writes it
};

// The tags match when their property ids are equal; TAG_ATTACHMENTS matches only itself. Inline:
// every look-up of a value runs it over the entries one after another.
inline bool TagsMatch(ULONG entryTag, ULONG wantedTag) {
  if (entryTag == TAG_ATTACHMENTS) return wantedTag == TAG_ATTACHMENTS;
  if (wantedTag == TAG_ATTACHMENTS) return false;
  return PROP_ID(entryTag) == PROP_ID(wantedTag);
}

class TagFinder {
 public:
  // Entries are appended only while the message is read in (after Clear), so no reference
  // into the store is handed out while it grows; once made (see above), entries stay where
  // they are.
  typedef std::vector<Tag> List;

  TagFinder() = default;
  TagFinder(const TagFinder&) = default;
  TagFinder& operator=(const TagFinder&) = default;
  virtual ~TagFinder() = default;

  // The tag of the name table row whose name equals `name` (ASCII case folded; no trimming, no
  // prefixes), storing the row's mark through `readOnly` when it is not null; TAG_NOT_FOUND and
  // `*readOnly` untouched when no row matches. Does not depend on the entries.
  static ULONG LookupName(const WCHAR* name, BYTE* readOnly);

  // Appends an entry holding a copy of `value` (Assign), both flags false. Returns true.
  bool AddProp(const SPropValue& value);
  // AddProp of each of the `count` values in order (none when `values` is null). Into an empty
  // store the values are not copied yet: the store keeps pointing at `values` until its entries
  // are made (see above), so the caller keeps the array alive and unchanged as long as the store
  // or a copy of it is used, as it must anyway for the texts the values point to.
  void AddProps(const SPropValue* values, std::size_t count);
  // Makes room for `count` entries in all, so that appending them allocates once.
  void Reserve(std::size_t count);
  // Removes every entry, releasing owned texts. Returns true.
  bool Clear();
  // Copies the first matching entry's value into `value` (Assign) and returns true; false with
  // `value` untouched when no entry matches.
  bool GetProp(ULONG tag, _SPropValue_t& value) const;
  // The value of the first entry matching `tag`, or null; valid until the store is next changed,
  // walked or searched with Find. Makes no entries.
  const SPropValue* FindValue(ULONG tag) const;
  // The first entry matching `tag`, or null. Makes the entries (std::bad_alloc when it cannot).
  const Tag* Find(ULONG tag) const;
  // Replaces the first matching entry's tag and value with `value` (a text is copied into the
  // entry as its own) and marks it changed. False for TAG_ATTACHMENTS, for a read-only first
  // match, for a property id no entry has, for a value that points to anything but a text
  // (the entry could not keep such a pointer valid), and for a value whose type does not fit
  // the entry's: a text (PT_STRING8 or PT_UNICODE) fits an entry of any type, any other value
  // only an entry of its own type. An entry
  // that holds a PT_ERROR (a value the message did not deliver) tells no type; the caller has
  // judged the fit against the type the message stores. Never adds an entry. A value it takes
  // makes the entries first (std::bad_alloc when they cannot be made, the store as it was).
  bool SetProp(const SPropValue& value);

  // The entries in order, for the save. Make the entries (std::bad_alloc when they cannot).
  List::const_iterator begin() const {
    MakeEntries();
    return m_list.begin();
  }
  List::const_iterator end() const {
    MakeEntries();
    return m_list.end();
  }
  std::size_t size() const { return m_borrowedCount + m_list.size(); }

 private:
  static constexpr std::size_t kNone = ~std::size_t(0);
  // The position of the first entry matching `tag`, or kNone.
  inline std::size_t IndexOf(ULONG tag) const;
  // Makes the index big enough for `count` entries (rebuilding it when it grows); throws
  // std::bad_alloc with the index as it was.
  void ReserveIndex(std::size_t count);
  // Records entry `position`, whose tag is `tag`, in the index when it is the first of its
  // property id (the index has room: ReserveIndex came first).
  inline void IndexEntry(std::size_t position, ULONG tag);
  // The value of entry `position`.
  const SPropValue& ValueAt(std::size_t position) const {
    return position < m_borrowedCount ? m_borrowed[position] : m_list[position - m_borrowedCount].m_value;
  }
  // Copies the borrowed values into entries in front of m_list. Throws std::bad_alloc with the
  // store as it was.
  void MakeEntries() const {
    if (m_borrowedCount) CopyBorrowed();
  }
  void CopyBorrowed() const;

  // The first m_borrowedCount entries are the values at m_borrowed, not yet copied; m_list holds
  // the entries after them. Changed by const members only when the entries are made, which
  // changes no answer.
  mutable const SPropValue* m_borrowed = nullptr;
  mutable std::size_t m_borrowedCount = 0;
  mutable List m_list;
  // Open addressing over property ids: each slot holds (an entry's position + 1) << 16 | the
  // entry's property id, or 0 when empty; the size is a power of two above one and a half times
  // the entries (at least 16), or 0 with no entries. Entries whose tag is TAG_ATTACHMENTS are
  // not in it (they match only that tag): m_attachments is the first of them, or kNone.
  // The slots lie in the store itself up to kInline of them (a message of at most 42
  // properties), in a block of their own beyond. More would make the navigator, which holds the
  // store, too large for the C run-time's quick blocks, and cost more than the block spares.
  class Slots {
   public:
    static constexpr std::size_t kInline = 64;
    Slots() = default;
    Slots(const Slots& other) { CopyFrom(other); }
    Slots& operator=(const Slots& other) {
      if (this != &other) CopyFrom(other);
      return *this;
    }
    Slots& operator=(Slots&& other) noexcept {
      if (this == &other) return *this;
      if (other.m_heap) {
        m_heap = std::move(other.m_heap);
      } else {
        m_heap.reset();
        if (other.m_size) std::memcpy(m_inline, other.m_inline, other.m_size * sizeof(std::uint64_t));
      }
      m_size = other.m_size;
      other.m_size = 0;
      return *this;
    }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::uint64_t* data() { return m_heap ? m_heap.get() : m_inline; }
    const std::uint64_t* data() const { return m_heap ? m_heap.get() : m_inline; }
    std::uint64_t operator[](std::size_t i) const { return data()[i]; }
    void clear() {
      m_heap.reset();
      m_size = 0;
    }
    // `n` empty slots in place of these; std::bad_alloc leaves these as they were.
    void Reset(std::size_t n) {
      if (n > kInline) {
        std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[n]());
        m_heap = std::move(block);
      } else {
        m_heap.reset();
        if (n) std::memset(m_inline, 0, n * sizeof(std::uint64_t));
      }
      m_size = n;
    }

   private:
    void CopyFrom(const Slots& other) {
      if (other.m_heap) {
        std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[other.m_size]);
        std::memcpy(block.get(), other.m_heap.get(), other.m_size * sizeof(std::uint64_t));
        m_heap = std::move(block);
      } else {
        m_heap.reset();
        if (other.m_size) std::memcpy(m_inline, other.m_inline, other.m_size * sizeof(std::uint64_t));
      }
      m_size = other.m_size;
    }
    std::unique_ptr<std::uint64_t[]> m_heap;
    std::size_t m_size = 0;
    std::uint64_t m_inline[kInline];
  };
  Slots m_slots;
  std::size_t m_attachments = kNone;
};
