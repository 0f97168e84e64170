// The record addressing rule shared by GetValues and SetValues.
#include "record_addressing.h"

#include "msgstore/tag_finder.h"

namespace trelvane {

namespace {
// Space and the codes 9 to 13: tab, line feed, vertical tab, form feed and carriage return.
bool IsBlank(WCHAR c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

bool ParseDecimalTag(const WCHAR* text, ULONG* tag) {
  const WCHAR* p = text ? text : TVW("");
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate up to just past the range of a 32-bit signed number; more digits only keep it
  // out of range. Out of range, the number saturates at the end it passed, as the platform's
  // conversion (_wtol) answers.
  constexpr ULONGLONG kLimit = 0x80000001ULL;
  ULONGLONG magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < kLimit) magnitude = magnitude * 10 + ULONGLONG(*p - '0');
  }
  const ULONGLONG most = negative ? 0x80000000ULL : 0x7FFFFFFFULL;
  if (magnitude > most) magnitude = most;
  const ULONG value = negative ? ULONG(0u - ULONG(magnitude)) : ULONG(magnitude);
  if (value == 0 || value == 0xFFFFFFFFu) return false;
  *tag = value;
  return true;
}

bool ResolveRecordTag(const VariableRecord& record, ULONG* tag, BYTE* readOnly) {
  if (!IsMessageBlock(record.block)) return false;
  const WCHAR* attribute = record.attribute ? record.attribute : TVW("");
  const ULONG named = TagFinder::LookupName(attribute, readOnly);
  if (named != TAG_NOT_FOUND) {
    *tag = named;
    return true;
  }
  return ParseDecimalTag(attribute, tag);
}

}  // namespace trelvane
