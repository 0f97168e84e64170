// Identifiers of the COM core interfaces and the GUID text conversions.
#include "tv/base.h"
#include "tv/com_object.h"

#include <cstdio>

extern "C" {
// Also the result CLSIDFromString gives for a null string.
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits and the terminator: 39 units.
STDAPI StringFromGUID2(REFGUID g, LPOLESTR out, int cchMax) {
  // 38 characters plus the terminator; a smaller buffer gets 0 and is left untouched.
  if (!out || cchMax < 39) return 0;
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                (unsigned)g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  // The text is pure ASCII, so widening each char is the whole conversion; i = 38 copies the
  // terminator snprintf wrote.
  for (int i = 0; i < 39; ++i) out[i] = (OLECHAR)(unsigned char)buf[i];
  return 39;
}

#define CO_E_CLASSSTRING_VALUE ((HRESULT)0x800401F3L)

static int HexDigit(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Parses the braced form only, which is all the registry and our callers use.
STDAPI CLSIDFromString(LPCOLESTR s, LPCLSID out) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (!out) return E_INVALIDARG;
    if (!s) { *out = GUID_NULL; return S_OK; }
    static const char pattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    unsigned char bytes[16];
    int nb = 0, hi = -1;
    // A string that is too short fails at its terminator, which matches neither punctuation nor a
    // hex digit, so nothing past it is read.
    for (int i = 0; pattern[i]; ++i) {
      OLECHAR c = s[i];
      if (pattern[i] != 'X') {
        if (c != (OLECHAR)pattern[i]) return CO_E_CLASSSTRING_VALUE;
        continue;
      }
      int d = HexDigit(c);
      if (d < 0) return CO_E_CLASSSTRING_VALUE;
      // hi holds the first digit of a pair, or -1 between pairs: "C0" stores 12, then writes 12 *
      // 16 + 0 = 192. The pattern's 32 digits fill bytes exactly.
      if (hi < 0) hi = d;
      else { bytes[nb++] = (unsigned char)(hi * 16 + d); hi = -1; }
    }
    // Rejects text after the closing brace.
    if (s[38] != 0) return CO_E_CLASSSTRING_VALUE;
    // Digits come most significant first, so shifts build the fields whatever the host's byte
    // order: bytes 0, 0, 0, 2 give Data1 = 2. Writing only now leaves *out unchanged on a parse
    // failure.
    out->Data1 = ((ULONG)bytes[0] << 24) | ((ULONG)bytes[1] << 16) | ((ULONG)bytes[2] << 8) | bytes[3];
    out->Data2 = (USHORT)((bytes[4] << 8) | bytes[5]);
    out->Data3 = (USHORT)((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) out->Data4[i] = bytes[8 + i];
    return S_OK;
  });
}

// Apartments are not modelled on POSIX: initialisation always succeeds.
STDAPI CoInitialize(LPVOID) { return S_OK; }
// Repeated calls also answer S_OK, never S_FALSE, and no count is kept for CoUninitialize to
// balance.
STDAPI CoInitializeEx(LPVOID, DWORD) { return S_OK; }
STDAPI_(void) CoUninitialize() {}
