// Conversions between message property values and the host's variants.
//
// PropToVariant: property value -> variant for a read. Times go from the message's UTC FILETIME
//   to a local OLE date (offset in force now); 8-bit texts are converted with CP_ACP.
// VariantToProp: variant of a write -> property value for the store. A text is accepted for a
//   target of any type and always stored as a PT_UNICODE text under the target's property id
//   (a text written to a time property stores a text property under the time's id). Any other
//   value is accepted only for a target whose type holds its kind, so a number, date or boolean
//   never reaches the message under a type that does not hold it: VT_I4 for PT_LONG and for
//   PT_I2 (within -32768..32767), VT_R8 for PT_DOUBLE and for PT_R4 (within the range of a
//   32-bit float, rounded to it), VT_DATE for PT_SYSTIME, VT_BOOL for PT_BOOLEAN (these keep the
//   target tag), so that every value read can be written back; a number for a text property,
//   for instance, is refused. The navigator passes the tag of the store entry a write will
//   replace, so the fit is judged against the type the message holds, however the host
//   addressed it.
// PropToText: the text of a string property (8-bit texts with CP_THREAD_ACP).
#pragma once
#include "win32.h"

#include <string>

#include "msgstore/tag_finder.h"
#include "tv/utf.h"

// The local-time offset of one batch of reads: asked of the platform (FileTimeToLocalFileTime)
// at the batch's first time value and applied to the batch's later ones as that call applies it,
// so that the times of one request are all converted with the offset in force when it began.
class LocalTimeShift {
 public:
  // `utc` in local time; false (ERROR_INVALID_PARAMETER) where FileTimeToLocalFileTime fails.
  bool ToLocal(const FILETIME& utc, FILETIME* local);

 private:
  bool m_known = false;
  LONGLONG m_ticks = 0;
};

// Clears `variant` first; true when it then holds the converted value, false (variant VT_EMPTY)
// for a type that is not converted or when building a BSTR ran out of memory. A time is made
// local through `shift` when one is given (the reads of one request share it).
bool PropToVariant(const SPropValue& prop, VARIANT* variant, LocalTimeShift* shift = nullptr);

// True when `value` now holds the converted value; false with `value` left as it was for a
// variant type that is not converted, a modified variant that cannot be converted, a value other
// than a text whose kind does not fit the target's type, or a date outside the years 100 to 9999.
bool VariantToProp(const VARIANT& variant, _SPropValue_t& value, ULONG targetTag);

// The UTF-16 text of a PT_UNICODE or PT_STRING8 value; the empty text for other types and null
// pointers.
WString PropToText(const _PV& value, ULONG tag);
