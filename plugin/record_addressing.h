// How a variable record addresses a message property. GetValues and SetValues both use this.
//
// 1. The block must be "MSG" in any case; any other block, empty or null included, addresses
//    nothing.
// 2. The attribute is looked up in the property name table (TagFinder::LookupName), case folded.
// 3. Otherwise it is read as a signed decimal number: leading white space, an optional sign, then
//    the digits up to the first other character; no leading digits reads as 0 (so "0x37" is 0).
//    A number outside -2147483648..2147483647 saturates at the end it passed, as the platform's
//    conversion (_wtol) answers ("4294967294" reads as 2147483647). The 32-bit result is taken
//    as an unsigned tag, so "-2" gives 0xFFFFFFFE. 0 and 0xFFFFFFFF (-1) address nothing. A null
//    attribute reads as the empty text.
#pragma once
#include "win32.h"

#include "plugin/host_interfaces.h"

namespace trelvane {

// Resolves `record` to a property tag. Returns false when the record addresses nothing (the
// caller then leaves it untouched). On true, `*tag` holds the tag; when the name table gave it
// and `readOnly` is not null, `*readOnly` holds the row's read-only mark (0 or 1). A decimal
// tag leaves `*readOnly` as it was.
bool ResolveRecordTag(const VariableRecord& record, ULONG* tag, BYTE* readOnly);

// Step 1 alone: does `block` name this plug-in's block? "msg" in any case: a unit OR 0x20 is the
// lower-case letter exactly when it is that letter in either case. Each unit is read only when
// those before it matched, so none past a shorter block's terminator. Inline: every record of
// every call asks it.
inline bool IsMessageBlock(BSTR block) {
  return block && (block[0] | 0x20) == 'm' && (block[1] | 0x20) == 's' && (block[2] | 0x20) == 'g' && block[3] == 0;
}

// Step 3 alone: the decimal reading of `text` (null = empty); false when it addresses nothing.
bool ParseDecimalTag(const WCHAR* text, ULONG* tag);

}  // namespace trelvane
