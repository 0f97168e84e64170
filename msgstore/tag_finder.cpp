// The property name table and the property store.
#include "msgstore/tag_finder.h"

#include <array>
#include <cstring>
#include <new>
#include <utility>

// constexpr, so that the look-up's table of first letters is made by the compiler.
constexpr TagNameRow TagNameTable[TAG_NAME_ROWS] = {
    {TAG_ATTACHMENTS, TVW("ATTACHMENTS"), 1},
    {0x0C1A001F, TVW("SENDER_NAME"), 0},
    {0x0042001F, TVW("SENT_REPRESENTING_NAME"), 0},
    {0x0E04001F, TVW("DISPLAY_TO"), 0},
    {0x0E03001F, TVW("DISPLAY_CC"), 0},
    {0x0037001F, TVW("SUBJECT"), 0},
    {0x1000001F, TVW("BODY"), 0},
    {0x30070040, TVW("CREATION_TIME"), 0},
    {0x30080040, TVW("LAST_MODIFICATION_TIME"), 0},
    {0x00390040, TVW("CLIENT_SUBMIT_TIME"), 0},
    {0x0E060040, TVW("MESSAGE_DELIVERY_TIME"), 0},
};

namespace {
// The result is not null even for null input, which gives a block holding just the terminator;
// Assign relies on this to recognise an owned text.
WCHAR* DuplicateWide(const WCHAR* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  WCHAR* copy = new WCHAR[n + 1];
  for (std::size_t i = 0; i < n; ++i) copy[i] = text[i];
  copy[n] = 0;
  return copy;
}

char* DuplicateNarrow(const char* text) {
  const std::size_t n = text ? std::strlen(text) : 0;
  char* copy = new char[n + 1];
  if (n) std::memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

WCHAR AsciiLower(WCHAR c) { return (c >= 'A' && c <= 'Z') ? WCHAR(c + ('a' - 'A')) : c; }

bool IsText(ULONG type) { return type == PT_STRING8 || type == PT_UNICODE; }

// Whether a value of type `written` may replace an entry of type `held`: a text replaces an
// entry of any type (the entry takes the text's tag, type included); any other value only an
// entry of its own type or one holding a fetch error.
bool TypesFit(ULONG held, ULONG written) { return held == written || held == PT_ERROR || IsText(written); }

// Value types whose 8 bytes hold a pointer to data the entry would have to keep alive.
bool PointsToData(ULONG tag) {
  const ULONG type = PROP_TYPE(tag);
  if (type & MV_FLAG) return true;
  return type == PT_BINARY || type == PT_CLSID || type == PT_OBJECT;
}
}  // namespace

// ---- _SPropValue_t ----------------------------------------------------------------------------
void _SPropValue_t::ZeroValue() { std::memset(static_cast<SPropValue*>(this), 0, sizeof(SPropValue)); }

void _SPropValue_t::OwnAttachmentsCopy() {
  Value.lpszW = DuplicateWide(Value.lpszW);  // when it throws, nothing is owned yet
  m_owned = Owned::Wide;
}

void _SPropValue_t::ReleaseText() {
  if (m_owned == Owned::Wide) delete[] Value.lpszW;
  if (m_owned == Owned::Narrow) delete[] Value.lpszA;
  m_owned = Owned::None;
}

// Delegating first leaves m_owned at None, so the Clear inside CopyFrom finds nothing to release.
_SPropValue_t::_SPropValue_t(const _SPropValue_t& other) : _SPropValue_t() { CopyFrom(other); }

_SPropValue_t::_SPropValue_t(const Tag& entry) : _SPropValue_t() { CopyFrom(entry.m_value); }

_SPropValue_t& _SPropValue_t::operator=(const _SPropValue_t& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void _SPropValue_t::CopyFrom(const _SPropValue_t& other) {
  if (other.m_owned == Owned::Wide) {
    SetString(other.Value.lpszW, other.ulPropTag);
    // SetString leaves the alignment word zero, so it is carried over separately.
    dwAlignPad = other.dwAlignPad;
  } else if (other.m_owned == Owned::Narrow) {
    AssignOwned(other);
  } else {
    Assign(other);
  }
}

void _SPropValue_t::Assign(const SPropValue& value) {
  // For an owned text, going on would free the block and then store its stale pointer again.
  if (static_cast<const SPropValue*>(this) == &value) return;
  // Build the new state before releasing the old one: `value` may point into our own text.
  WCHAR* owned = value.ulPropTag == TAG_ATTACHMENTS ? DuplicateWide(value.Value.lpszW) : nullptr;
  const SPropValue plain = value;
  Clear();
  *static_cast<SPropValue*>(this) = plain;
  if (owned) {
    Value.lpszW = owned;
    m_owned = Owned::Wide;
  }
}

void _SPropValue_t::AssignOwned(const SPropValue& value) {
  const ULONG type = PROP_TYPE(value.ulPropTag);
  // TAG_ATTACHMENTS is named explicitly because its low word, 0xFFFE, is neither text type.
  if (value.ulPropTag != TAG_ATTACHMENTS && type != PT_UNICODE && type != PT_STRING8) {
    Assign(value);
    return;
  }
  // `value` may be this very object, whose tag and pointer Clear zeroes.
  const SPropValue plain = value;
  if (type == PT_STRING8 && value.ulPropTag != TAG_ATTACHMENTS) {
    char* owned = DuplicateNarrow(value.Value.lpszA);
    Clear();
    *static_cast<SPropValue*>(this) = plain;
    Value.lpszA = owned;
    m_owned = Owned::Narrow;
    return;
  }
  WCHAR* owned = DuplicateWide(value.Value.lpszW);
  Clear();
  *static_cast<SPropValue*>(this) = plain;
  Value.lpszW = owned;
  m_owned = Owned::Wide;
}

void _SPropValue_t::Clear() {
  ReleaseText();
  ZeroValue();
}

void _SPropValue_t::SetString(const WCHAR* text, ULONG tag) {
  WCHAR* owned = DuplicateWide(text);  // before Clear: `text` may be our own text
  Clear();
  ulPropTag = tag;
  Value.lpszW = owned;
  m_owned = Owned::Wide;
}

// ---- TagFinder --------------------------------------------------------------------------------------

namespace {

// The rows whose name begins with each letter, in table order: a name is compared with only the
// rows of its first letter (every name of the table begins with a letter). Each letter's list
// holds row + 1 in successive 4-bit fields, the first row lowest; 0 ends it.
struct FirstLetterRows {
  std::uint32_t rows[26] = {};
  bool fits = true;  // no letter begins more rows than the fields hold
  constexpr FirstLetterRows() {
    for (int row = 0; row < TAG_NAME_ROWS; ++row) {
      const WCHAR c = TagNameTable[row].name[0];
      if (c < 'A' || c > 'Z') continue;
      int field = 0;
      while (field < 8 && ((rows[c - 'A'] >> (4 * field)) & 15)) ++field;
      if (field == 8) fits = false;
      else rows[c - 'A'] |= std::uint32_t(row + 1) << (4 * field);
    }
  }
};
constexpr FirstLetterRows kFirstLetterRows;
static_assert(kFirstLetterRows.fits && TAG_NAME_ROWS < 16, "a letter's rows must fit its list");

// Units of a row's name before its terminator.
constexpr std::size_t RowNameUnits(int row) {
  std::size_t n = 0;
  while (TagNameTable[row].name[n]) ++n;
  return n;
}

// The unit `c` of a name matches the unit `r` of a row's name after folding the ASCII letters.
// The row names hold upper-case letters, digits and '_' only, so only the name's side is folded.
constexpr bool UnitMatches(WCHAR c, WCHAR r) {
  return c == r || (r >= 'A' && r <= 'Z' && c == WCHAR(r + ('a' - 'A')));
}

// `name` equals row `Row`'s name after folding. The comparison is spelled out unit by unit with
// the row's units as constants; each unit of `name` is read only when those before it matched
// (and so were not its terminator).
template <int Row, std::size_t... I>
bool MatchesRow(const WCHAR* name, std::index_sequence<I...>) {
  return (UnitMatches(name[I], TagNameTable[Row].name[I]) && ...) && name[sizeof...(I)] == 0;
}
template <int Row>
bool MatchesRow(const WCHAR* name) {
  return MatchesRow<Row>(name, std::make_index_sequence<RowNameUnits(Row)>());
}

using RowMatcher = bool (*)(const WCHAR*);
template <std::size_t... R>
constexpr std::array<RowMatcher, TAG_NAME_ROWS> MakeRowMatchers(std::index_sequence<R...>) {
  return {&MatchesRow<int(R)>...};
}
constexpr std::array<RowMatcher, TAG_NAME_ROWS> kRowMatchers = MakeRowMatchers(std::make_index_sequence<TAG_NAME_ROWS>());

// Property ids are spread over the index's slots by multiplying with a large odd constant.
inline std::size_t SlotOf(ULONG id, std::size_t mask) {
  return std::size_t((id * 0x9E3779B1u) >> 16) & mask;
}

}  // namespace

ULONG TagFinder::LookupName(const WCHAR* name, BYTE* readOnly) {
  if (!name) return TAG_NOT_FOUND;
  const WCHAR first = AsciiLower(name[0]);
  if (first < 'a' || first > 'z') return TAG_NOT_FOUND;
  for (std::uint32_t rows = kFirstLetterRows.rows[first - 'a']; rows; rows >>= 4) {
    const std::size_t row = (rows & 15) - 1;
    if (kRowMatchers[row](name)) {
      if (readOnly) *readOnly = BYTE(TagNameTable[row].readOnly ? 1 : 0);
      return TagNameTable[row].tag;
    }
  }
  return TAG_NOT_FOUND;
}

void TagFinder::ReserveIndex(std::size_t count) {
  if (count > 0x3FFFFFFF) throw std::bad_alloc();  // the slots' arithmetic stays in range
  std::size_t wanted = 16;
  while (wanted < count + count / 2 + 1) wanted *= 2;  // at most two thirds taken
  if (wanted <= m_slots.size()) return;
  if (m_slots.empty()) {
    m_slots.Reset(wanted);  // nothing to carry over
    return;
  }
  Slots grown;
  grown.Reset(wanted);
  std::uint64_t* const slots = grown.data();
  const std::uint64_t* const old = m_slots.data();
  const std::size_t mask = wanted - 1;
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    const std::uint64_t taken = old[i];
    if (!taken) continue;
    std::size_t at = SlotOf(ULONG(taken & 0xFFFF), mask);
    while (slots[at]) at = (at + 1) & mask;
    slots[at] = taken;
  }
  m_slots = std::move(grown);
}

namespace {
// Records `position` for `id` unless an earlier entry of the id holds a slot already.
inline void InsertSlot(std::uint64_t* slots, std::size_t mask, ULONG id, std::size_t position) {
  for (std::size_t at = SlotOf(id, mask);; at = (at + 1) & mask) {
    const std::uint64_t taken = slots[at];
    if (!taken) {
      slots[at] = (std::uint64_t(position + 1) << 16) | id;
      return;
    }
    if ((taken & 0xFFFF) == id) return;
  }
}
}  // namespace

void TagFinder::IndexEntry(std::size_t position, ULONG tag) {
  if (tag == TAG_ATTACHMENTS) {
    if (m_attachments == kNone) m_attachments = position;
    return;
  }
  InsertSlot(m_slots.data(), m_slots.size() - 1, PROP_ID(tag), position);
}

inline std::size_t TagFinder::IndexOf(ULONG tag) const {
  if (tag == TAG_ATTACHMENTS) return m_attachments;
  if (m_slots.empty()) return kNone;
  const ULONG id = PROP_ID(tag);
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t at = SlotOf(id, mask);; at = (at + 1) & mask) {
    const std::uint64_t taken = m_slots[at];
    if (!taken) return kNone;
    if ((taken & 0xFFFF) == id) return std::size_t(taken >> 16) - 1;
  }
}

bool TagFinder::AddProp(const SPropValue& value) {
  const std::size_t position = size();
  ReserveIndex(position + 1);  // first: a failure then leaves entries and index as they were
  m_list.emplace_back(value);
  IndexEntry(position, value.ulPropTag);
  return true;
}

void TagFinder::AddProps(const SPropValue* values, std::size_t count) {
  if (!values || !count) return;
  const std::size_t first = size();
  ReserveIndex(first + count);
  std::uint64_t* const slots = m_slots.data();  // room was made: the block does not move below
  const std::size_t mask = m_slots.size() - 1;
  if (first == 0) {
    // An empty store borrows the values: only the index is filled.
    for (std::size_t i = 0; i < count; ++i) {
      const ULONG tag = values[i].ulPropTag;
      if (tag != TAG_ATTACHMENTS) {
        InsertSlot(slots, mask, PROP_ID(tag), i);
      } else if (m_attachments == kNone) {
        m_attachments = i;
      }
    }
    m_borrowed = values;
    m_borrowedCount = count;
    return;
  }
  m_list.reserve(m_list.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    m_list.emplace_back(values[i]);
    IndexEntry(first + i, values[i].ulPropTag);
  }
}

void TagFinder::CopyBorrowed() const {
  List entries;
  entries.reserve(m_borrowedCount + m_list.size());
  for (std::size_t i = 0; i < m_borrowedCount; ++i) entries.emplace_back(m_borrowed[i]);
  for (const Tag& entry : m_list) entries.push_back(entry);
  m_list.swap(entries);
  m_borrowed = nullptr;
  m_borrowedCount = 0;
}

void TagFinder::Reserve(std::size_t count) {
  ReserveIndex(count);
  if (count > size()) m_list.reserve(m_list.size() + (count - size()));
}

bool TagFinder::Clear() {
  m_list.clear();
  m_slots.clear();
  m_attachments = kNone;
  m_borrowed = nullptr;
  m_borrowedCount = 0;
  return true;
}

bool TagFinder::GetProp(ULONG tag, _SPropValue_t& value) const {
  const std::size_t at = IndexOf(tag);
  if (at == kNone) return false;
  value.Assign(ValueAt(at));
  return true;
}

const SPropValue* TagFinder::FindValue(ULONG tag) const {
  const std::size_t at = IndexOf(tag);
  return at == kNone ? nullptr : &ValueAt(at);
}

const Tag* TagFinder::Find(ULONG tag) const {
  const std::size_t at = IndexOf(tag);
  if (at == kNone) return nullptr;
  MakeEntries();
  return &m_list[at];
}

bool TagFinder::SetProp(const SPropValue& value) {
  if (value.ulPropTag == TAG_ATTACHMENTS) return false;
  if (PointsToData(value.ulPropTag)) return false;
  const std::size_t at = IndexOf(value.ulPropTag);
  if (at == kNone) return false;
  // A value not yet copied into an entry is no read-only entry.
  if (at >= m_borrowedCount && m_list[at - m_borrowedCount].m_readOnly) return false;
  if (!TypesFit(PROP_TYPE(ValueAt(at).ulPropTag), PROP_TYPE(value.ulPropTag))) return false;
  MakeEntries();  // only for a write that is taken
  Tag& entry = m_list[at];
  // The tag keeps its property id (the entry matched it), so the index stays right.
  entry.m_value.AssignOwned(value);
  entry.m_changed = true;
  return true;
}
