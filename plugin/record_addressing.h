// How a variable record addresses a message property. GetValues and SetValues both use this.
//
// 1. The block must be "MSG" in any case; any other block, empty or null included, addresses
//    nothing.
// 2. The attribute is looked up in the property name table (TagFinder::LookupName), case folded.
// 3. Otherwise it is read as a signed decimal number: leading white space, an optional sign, then
//    the digits up to the first other character; no leading digits reads as 0 (so "0x37" is 0).
//    The result is taken modulo 2^32 as an unsigned tag, so "-2" and "4294967294" both give
//    0xFFFFFFFE; a number outside -2147483648..4294967295 addresses nothing. 0 and 0xFFFFFFFF
//    address nothing. A null attribute reads as the empty text.
#pragma once
#include "win32.h"

#include "plugin/host_interfaces.h"

namespace trelvane {

// Resolves `record` to a property tag. Returns false when the record addresses nothing (the
// caller then leaves it untouched). On true, `*tag` holds the tag; when the name table gave it
// and `readOnly` is not null, `*readOnly` holds the row's read-only mark (0 or 1). A decimal
// tag leaves `*readOnly` as it was.
bool ResolveRecordTag(const VariableRecord& record, ULONG* tag, BYTE* readOnly);

// Step 1 alone: does `block` name this plug-in's block?
bool IsMessageBlock(BSTR block);

// Step 3 alone: the decimal reading of `text` (null = empty); false when it addresses nothing.
bool ParseDecimalTag(const WCHAR* text, ULONG* tag);

}  // namespace trelvane
