// The property name table and the property store.
#include "msgstore/tag_finder.h"

#include <cstring>

// Translates a host's variable name into a property tag and keeps the values those tags select.
// LookupName reads this table alone; the tag it returns then goes to GetProp, Find or SetProp,
// which scan the entries in order and act on the first match. AddProp stores through Assign, which
// borrows ordinary pointers, while SetProp stores through AssignOwned, so a written text outlives
// its caller. Owned texts come from the two Duplicate helpers, and m_owned tells Clear which kind
// to release.
const TagNameRow TagNameTable[TAG_NAME_ROWS] = {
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

// Equal when equal after folding the ASCII letters.
bool EqualFolded(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    // A shorter name differs at its terminator, so neither pointer runs past its end.
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
    if (!*a) return true;
  }
}

bool IsText(ULONG type) { return type == PT_STRING8 || type == PT_UNICODE; }

// Whether a value of type `written` may replace an entry of type `held`.
bool TypesFit(ULONG held, ULONG written) {
  // The PT_ERROR exception works one way: a written PT_ERROR does not fit an entry of another
  // type.
  return held == written || held == PT_ERROR || (IsText(held) && IsText(written));
}

// Value types whose 8 bytes hold a pointer to data the entry would have to keep alive.
bool PointsToData(ULONG tag) {
  const ULONG type = PROP_TYPE(tag);
  if (type & MV_FLAG) return true;
  return type == PT_BINARY || type == PT_CLSID || type == PT_OBJECT;
}
}  // namespace

// ---- _SPropValue_t ----------------------------------------------------------------------------
_SPropValue_t::_SPropValue_t() : SPropValue() { std::memset(static_cast<SPropValue*>(this), 0, sizeof(SPropValue)); }

_SPropValue_t::_SPropValue_t(const SPropValue& value) : _SPropValue_t() { Assign(value); }

// Delegating first leaves m_owned at None, so the Clear inside CopyFrom finds nothing to release.
_SPropValue_t::_SPropValue_t(const _SPropValue_t& other) : _SPropValue_t() { CopyFrom(other); }

_SPropValue_t::_SPropValue_t(const Tag& entry) : _SPropValue_t() { CopyFrom(entry.m_value); }

_SPropValue_t& _SPropValue_t::operator=(const _SPropValue_t& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

_SPropValue_t::~_SPropValue_t() { Clear(); }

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
  if (m_owned == Owned::Wide) delete[] Value.lpszW;
  if (m_owned == Owned::Narrow) delete[] Value.lpszA;
  m_owned = Owned::None;
  // The cast limits the zeroing to the SPropValue part, leaving the virtual table pointer intact.
  std::memset(static_cast<SPropValue*>(this), 0, sizeof(SPropValue));
}

void _SPropValue_t::SetString(const WCHAR* text, ULONG tag) {
  WCHAR* owned = DuplicateWide(text);  // before Clear: `text` may be our own text
  Clear();
  ulPropTag = tag;
  Value.lpszW = owned;
  m_owned = Owned::Wide;
}

// ---- TagFinder --------------------------------------------------------------------------------------

ULONG TagFinder::LookupName(const WCHAR* name, BYTE* readOnly) {
  if (!name) return TAG_NOT_FOUND;
  for (int row = 0; row < TAG_NAME_ROWS; ++row) {
    if (EqualFolded(name, TagNameTable[row].name)) {
      if (readOnly) *readOnly = BYTE(TagNameTable[row].readOnly ? 1 : 0);
      return TagNameTable[row].tag;
    }
  }
  return TAG_NOT_FOUND;
}

bool TagFinder::AddProp(const SPropValue& value) {
  // Growing the vector copies entries, duplicating owned texts, because _SPropValue_t has no move
  // constructor; Reserve avoids that.
  m_list.emplace_back(value);
  return true;
}

bool TagFinder::Clear() {
  m_list.clear();
  return true;
}

bool TagFinder::GetProp(ULONG tag, _SPropValue_t& value) const {
  for (const Tag& entry : m_list) {
    if (TagsMatch(entry.m_value.ulPropTag, tag)) {
      // Apart from the attachment names, a text arrives borrowed, so it is valid only while the
      // entry keeps that text.
      value.Assign(entry.m_value);
      return true;
    }
  }
  return false;
}

const Tag* TagFinder::Find(ULONG tag) const {
  for (const Tag& entry : m_list)
    if (TagsMatch(entry.m_value.ulPropTag, tag)) return &entry;
  return nullptr;
}

bool TagFinder::SetProp(const SPropValue& value) {
  if (value.ulPropTag == TAG_ATTACHMENTS) return false;
  if (PointsToData(value.ulPropTag)) return false;
  for (Tag& entry : m_list) {
    if (!TagsMatch(entry.m_value.ulPropTag, value.ulPropTag)) continue;
    if (entry.m_readOnly) return false;
    if (!TypesFit(PROP_TYPE(entry.m_value.ulPropTag), PROP_TYPE(value.ulPropTag))) return false;
    // The tag is replaced too: a PT_UNICODE write of 0x0037001F turns an entry 0x0037001E into
    // 0x0037001F.
    entry.m_value.AssignOwned(value);
    // Set after the copy, so a failed allocation leaves the entry's old value and its flag as they
    // were.
    entry.m_changed = true;
    return true;
  }
  return false;
}
