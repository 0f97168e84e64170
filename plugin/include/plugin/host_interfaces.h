// The two interfaces through which the host talks to a file-format plug-in, and the variable
// record that its value operations exchange.
//
// IOrbelFileFormat describes the file format and opens one file as a navigator;
// IOrbelFileNavigator reads and writes the values of the host's variables in that file and saves
// it. The operations follow IUnknown's in the order below and take their arguments in 32-bit
// words (on the 32-bit target). Arguments the plug-in never reads are declared as pointer-sized
// integers; arguments that are only tested for null are declared as void*.
//
// CFileFormatBase and CFileNavigatorBase implement the operations this plug-in does not support
// (their null tests and E_NOTIMPL / S_OK answers), so that the format object and the navigator
// only implement the operations that do work.
#pragma once
#include "win32.h"

#include <cstddef>

// {E582AD85-DE1A-11D3-90FA-00C04F56B3AF}
extern "C" const IID IID_IOrbelFileFormat;
// {E582AD87-DE1A-11D3-90FA-00C04F56B3AF}
extern "C" const IID IID_IOrbelFileNavigator;

// One host variable that addresses a property of the file. The host owns the array and
// everything in it; records lie 32 bytes apart on the 32-bit target and 48 bytes apart on the
// 64-bit one, where each text is an 8-byte pointer and a VARIANT is 24 bytes (its record member
// holds two pointers) with 8-byte alignment.
struct VariableRecord {
  BSTR attribute;  // a property name of the name table, or a property tag in decimal
  BSTR block;      // block name; only "MSG" (any case) addresses this plug-in
  VARIANT value;   // read by SetValues; replaced by GetValues when the property is found
  LONG handled;    // written 1 or 0 for records that reach the value step
  LONG reserved;   // never read or written
};

// The words the interfaces pass as LONG_PTR are pointer-sized on every target, and the 32-bit
// fields stay 32 bits on 64-bit Windows (LLP64) as on the 32-bit target.
static_assert(sizeof(LONG_PTR) == sizeof(void*) && sizeof(ULONG_PTR) == sizeof(void*), "LONG_PTR is pointer-sized");
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(HRESULT) == 4, "LONG and HRESULT are 32 bits");
static_assert(sizeof(VariableRecord::handled) == 4 && sizeof(VariableRecord::reserved) == 4, "32-bit words");
#if defined(_WIN64)
static_assert(sizeof(BSTR) == 8 && sizeof(VARIANT) == 24 && alignof(VARIANT) == 8, "64-bit BSTR and VARIANT");
static_assert(sizeof(VariableRecord) == 48, "VariableRecord is 48 bytes on 64-bit Windows");
static_assert(alignof(VariableRecord) == 8, "records are 8-byte aligned");
static_assert(offsetof(VariableRecord, attribute) == 0, "attribute at 0");
static_assert(offsetof(VariableRecord, block) == 8, "block at 8");
static_assert(offsetof(VariableRecord, value) == 16, "value at 16");
static_assert(offsetof(VariableRecord, handled) == 40, "handled at 40");
static_assert(offsetof(VariableRecord, reserved) == 44, "reserved at 44");
#elif defined(_WIN32)
static_assert(sizeof(BSTR) == 4 && sizeof(VARIANT) == 16, "32-bit BSTR and VARIANT");
static_assert(sizeof(VariableRecord) == 32, "VariableRecord is 32 bytes");
static_assert(offsetof(VariableRecord, attribute) == 0, "attribute at 0");
static_assert(offsetof(VariableRecord, block) == 4, "block at 4");
static_assert(offsetof(VariableRecord, value) == 8, "value at 8");
static_assert(offsetof(VariableRecord, handled) == 24, "handled at 24");
static_assert(offsetof(VariableRecord, reserved) == 28, "reserved at 28");
#else
// The POSIX stand-in's VARIANT is 16 bytes; the fields follow each other as on Windows.
static_assert(sizeof(VARIANT) == 16, "VARIANT is 16 bytes");
static_assert(offsetof(VariableRecord, attribute) == 0, "attribute first");
static_assert(offsetof(VariableRecord, block) == sizeof(BSTR), "block second");
static_assert(offsetof(VariableRecord, value) == 2 * sizeof(BSTR), "value third");
static_assert(offsetof(VariableRecord, handled) == 2 * sizeof(BSTR) + sizeof(VARIANT), "handled fourth");
static_assert(offsetof(VariableRecord, reserved) == offsetof(VariableRecord, handled) + 4, "reserved last");
#endif

interface IOrbelFileNavigator;

interface IOrbelFileFormat : public IUnknown {
  // 1: three new strings: the format's name, its description and its extension list.
  virtual HRESULT STDMETHODCALLTYPE GetInfo(BSTR* name, BSTR* description, BSTR* extensions) = 0;
  // 2: a 32-bit value for an extension (the extension is not read).
  virtual HRESULT STDMETHODCALLTYPE GetExtensionValue(BSTR extension, LONG* value) = 0;
  // 3: a navigator on the file at `path` (the second word is not read).
  virtual HRESULT STDMETHODCALLTYPE OpenNavigator(BSTR path, LONG_PTR unused2, IOrbelFileNavigator** navigator) = 0;
  // 4, 5: not supported.
  virtual HRESULT STDMETHODCALLTYPE FormatOperation4(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, LONG_PTR a4, void* p5) = 0;
  virtual HRESULT STDMETHODCALLTYPE FormatOperation5(LONG_PTR a1, void* p2) = 0;
};

interface IOrbelFileNavigator : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation1(LONG_PTR a1, void* p2, void* p3) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation2(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation3(void* p1) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation4(void* p1, void* p2, void* p3, void* p4, void* p5) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation5(LONG_PTR a1, LONG_PTR a2, void* p3, void* p4) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation6(LONG_PTR a1, LONG_PTR a2, void* p3, void* p4) = 0;
  // 7: writes the records' values into the store (saved by Save).
  virtual HRESULT STDMETHODCALLTYPE SetValues(LONG_PTR unused1, LONG stopAtFirst, LONG_PTR unused3, LONG count,
                                              VariableRecord* records, LONG_PTR unused6) = 0;
  // 8: reads the records' values.
  virtual HRESULT STDMETHODCALLTYPE GetValues(LONG_PTR unused1, LONG stopAtFirst, LONG_PTR unused3, LONG count,
                                              VariableRecord* records) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation9(void* p1, void* p2) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation10(LONG_PTR a1, LONG_PTR a2, void* p3) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation11(LONG_PTR a1, void* p2, void* p3, LONG_PTR a4, LONG_PTR a5) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation12(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, LONG_PTR a4,
                                                         LONG_PTR a5, LONG_PTR a6) = 0;
  // 13: writes the changed values into the file.
  virtual HRESULT STDMETHODCALLTYPE Save() = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation14(void* p1) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation15(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, void* p4, void* p5) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation16(LONG_PTR a1) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation17(LONG_PTR a1, LONG_PTR a2) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation18(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, LONG_PTR a4) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation19(LONG_PTR a1) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigatorOperation20(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, LONG_PTR a4,
                                                         LONG_PTR a5) = 0;
};

// The unsupported format operations: E_POINTER when a tested argument is null, else E_NOTIMPL.
// They read nothing else and change no state. The format object derives from this and
// implements IUnknown, GetInfo, GetExtensionValue and OpenNavigator.
class CFileFormatBase : public IOrbelFileFormat {
 public:
  HRESULT STDMETHODCALLTYPE FormatOperation4(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, LONG_PTR a4, void* p5) override;
  HRESULT STDMETHODCALLTYPE FormatOperation5(LONG_PTR a1, void* p2) override;

 protected:
  CFileFormatBase() = default;
  virtual ~CFileFormatBase() = default;
};

// The unsupported navigator operations (all but SetValues, GetValues and Save): E_POINTER when
// a tested argument is null, else E_NOTIMPL; NavigatorOperation17 and 18 answer S_OK and do
// nothing. The navigator derives from this and implements IUnknown, SetValues, GetValues, Save.
class CFileNavigatorBase : public IOrbelFileNavigator {
 public:
  HRESULT STDMETHODCALLTYPE NavigatorOperation1(LONG_PTR a1, void* p2, void* p3) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation2(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation3(void* p1) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation4(void* p1, void* p2, void* p3, void* p4, void* p5) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation5(LONG_PTR a1, LONG_PTR a2, void* p3, void* p4) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation6(LONG_PTR a1, LONG_PTR a2, void* p3, void* p4) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation9(void* p1, void* p2) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation10(LONG_PTR a1, LONG_PTR a2, void* p3) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation11(LONG_PTR a1, void* p2, void* p3, LONG_PTR a4, LONG_PTR a5) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation12(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, LONG_PTR a4, LONG_PTR a5,
                                                 LONG_PTR a6) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation14(void* p1) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation15(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, void* p4, void* p5) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation16(LONG_PTR a1) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation17(LONG_PTR a1, LONG_PTR a2) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation18(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, LONG_PTR a4) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation19(LONG_PTR a1) override;
  HRESULT STDMETHODCALLTYPE NavigatorOperation20(LONG_PTR a1, LONG_PTR a2, LONG_PTR a3, LONG_PTR a4,
                                                 LONG_PTR a5) override;

 protected:
  CFileNavigatorBase() = default;
  virtual ~CFileNavigatorBase() = default;
};
