// The format object: its fixed answers and the navigators it opens.
#include <gtest/gtest.h>

#include <string>

#include "module_test_util.h"
#include "plugin/module_lock.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"
#include "msgbuilder/msg_builder.h"
#include "tv/seams/oleaut.h"

namespace {

// Each test gets a fresh format object, a scratch folder for message files and a lock-count check
// around its whole run. A typical test writes a message with WriteMessage, turns the path into a
// BSTR with Bstr, opens a navigator on it and may read the subject back through Subject.
// Navigators must be released before the test ends, because TearDown fails when the module's lock
// count hasn't returned to its starting value.
class FormatObject : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the object exists, so that anything the object adds to the count must be gone
    // again in TearDown.
    baseline_ = trelvane::ModuleLockCount();
    ASSERT_EQ(S_OK, CMsgFormat::_CreatorClass::CreateInstance(nullptr, IID_IOrbelFileFormat,
                                                               format_.put_void()));
  }
  void TearDown() override {
    // Released by hand because the member's destructor would run only after the comparison below.
    format_.reset();
    EXPECT_EQ(baseline_, trelvane::ModuleLockCount());
  }
  std::string WriteMessage(const std::u16string& subject) {
    tv::test::MessageSpec m;
    m.props.Unicode(PR_SUBJECT_W, subject);
    std::string path = dir_.path() + "/message.msg";
    EXPECT_EQ(S_OK, tv::test::WriteMsgFile(path, m));
    return path;
  }
  // The caller frees the result. An empty string gives a BSTR of length 0, not a null one, so
  // tests pass nullptr themselves where they want null.
  static BSTR Bstr(const std::string& utf8) {
    std::u16string w = tv::FromUtf8(utf8);
    return SysAllocStringLen(w.c_str(), static_cast<UINT>(w.size()));
  }
  // The subject as the navigator reads it; "<not found>" when the record isn't handled.
  static std::u16string Subject(IOrbelFileNavigator* nav) {
    VariableRecord r = {};
    r.attribute = SysAllocString(u"SUBJECT");
    r.block = SysAllocString(u"MSG");
    VariantInit(&r.value);
    EXPECT_EQ(S_OK, nav->GetValues(0, 0, 0, 1, &r));
    std::u16string out = u"<not found>";
    // S_OK alone doesn't show that the record was answered, hence the checks of the flag and the
    // type. The text is copied here because VariantClear frees it.
    if (r.handled && r.value.vt == VT_BSTR) out = r.value.bstrVal;
    VariantClear(&r.value);
    SysFreeString(r.attribute);
    SysFreeString(r.block);
    return out;
  }

  tv::ComPtr<IOrbelFileFormat> format_;
  LONG baseline_ = 0;
  tv::test::TempDir dir_;
};

TEST_F(FormatObject, GetInfo) {
  BSTR a = nullptr, b = nullptr, c = nullptr;
  // Any one null pointer: E_POINTER and nothing written.
  EXPECT_EQ(E_POINTER, format_->GetInfo(nullptr, &b, &c));
  EXPECT_EQ(E_POINTER, format_->GetInfo(&a, nullptr, &c));
  EXPECT_EQ(E_POINTER, format_->GetInfo(&a, &b, nullptr));
  EXPECT_EQ(nullptr, a);
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(nullptr, c);
  ASSERT_EQ(S_OK, format_->GetInfo(&a, &b, &c));
  EXPECT_EQ(std::u16string(u"TALVERIDGE ORV"), std::u16string(a));
  EXPECT_EQ(std::u16string(u"File format plugin for MSG files."), std::u16string(b));
  EXPECT_EQ(std::u16string(u"msg"), std::u16string(c));
  // The comparisons above stop at the first null character; this checks the length stored with the
  // BSTR.
  EXPECT_EQ(14u, SysStringLen(a));
  SysFreeString(a);
  SysFreeString(b);
  SysFreeString(c);
}

TEST_F(FormatObject, GetInfoOutOfMemory) {
  // 0x1 is only a marker and is never freed: it tells an output left alone from one set to null.
  BSTR a = reinterpret_cast<BSTR>(0x1), b = a, c = a;
  tv::seams::oleaut().allocationFailure.FailEvery();
  EXPECT_EQ(E_OUTOFMEMORY, format_->GetInfo(&a, &b, &c));
  EXPECT_EQ(reinterpret_cast<BSTR>(0x1), a) << "nothing is written when the name can't be had";
  EXPECT_EQ(reinterpret_cast<BSTR>(0x1), c);
  tv::seams::oleaut().allocationFailure.FailEvery(2);  // the name is made, nothing after it
  // Only the first string decides the result. When the second and third fail, the call still
  // succeeds and their markers are replaced by null.
  EXPECT_EQ(S_OK, format_->GetInfo(&a, &b, &c));
  EXPECT_NE(nullptr, a);
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(nullptr, c);
  tv::seams::ResetOleAut();
  SysFreeString(a);
}

TEST_F(FormatObject, GetExtensionValueIsEightForEveryExtension) {
  for (const char* ext : {"msg", "txt", ""}) {
    BSTR e = Bstr(ext);
    LONG v = 0;
    EXPECT_EQ(S_OK, format_->GetExtensionValue(e, &v));
    EXPECT_EQ(8, v);
    SysFreeString(e);
  }
  LONG v = 0;
  EXPECT_EQ(S_OK, format_->GetExtensionValue(nullptr, &v));
  EXPECT_EQ(8, v);
  EXPECT_EQ(E_POINTER, format_->GetExtensionValue(nullptr, nullptr));
}

TEST_F(FormatObject, UnsupportedOperations) {
  int word = 0;
  // The output pointer is checked first: null gives E_POINTER, and only a valid one gets as far as
  // E_NOTIMPL.
  EXPECT_EQ(E_POINTER, format_->FormatOperation4(1, 2, 3, 4, nullptr));
  EXPECT_EQ(E_NOTIMPL, format_->FormatOperation4(0, 0, 0, 0, &word));
  EXPECT_EQ(E_POINTER, format_->FormatOperation5(1, nullptr));
  EXPECT_EQ(E_NOTIMPL, format_->FormatOperation5(0, &word));
}

TEST_F(FormatObject, FailedOpenLeavesNothingAlive) {
  EXPECT_EQ(E_POINTER, format_->OpenNavigator(nullptr, 0, nullptr));
  const LONG before = trelvane::ModuleLockCount();
  // A missing file, a folder and, through the empty string, a null BSTR.
  for (const std::string& path : {dir_.path() + "/missing.msg", dir_.path(), std::string()}) {
    SCOPED_TRACE(path);
    BSTR p = path.empty() ? nullptr : Bstr(path);
    // Starts as a non-null marker, so the null check below proves that a failed open clears the
    // output.
    IOrbelFileNavigator* nav = reinterpret_cast<IOrbelFileNavigator*>(0x1);
    HRESULT hr = format_->OpenNavigator(p, 0, &nav);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(nullptr, nav);
    EXPECT_EQ(before, trelvane::ModuleLockCount()) << "a navigator stayed alive";
    SysFreeString(p);
  }
}

TEST_F(FormatObject, SecondNavigatorOnAnOpenFileIsRefused) {
  BSTR path = Bstr(WriteMessage(u"first"));
  tv::ComPtr<IOrbelFileNavigator> first;
  ASSERT_EQ(S_OK, format_->OpenNavigator(path, 0, first.put()));
  IOrbelFileNavigator* refused = reinterpret_cast<IOrbelFileNavigator*>(0x1);
  EXPECT_EQ(E_MSG_ACCESS, format_->OpenNavigator(path, 0, &refused));
  EXPECT_EQ(nullptr, refused);
  // Once the first navigator has gone the file opens again; put() lets the first one go.
  ASSERT_EQ(S_OK, format_->OpenNavigator(path, 0, first.put()));
  first.reset();
  SysFreeString(path);
}

TEST_F(FormatObject, NavigatorOutlivesTheFormatObject) {
  BSTR path = Bstr(WriteMessage(u"still here"));
  IOrbelFileNavigator* nav = nullptr;
  ASSERT_EQ(S_OK, format_->OpenNavigator(path, 0, &nav));
  SysFreeString(path);  // the navigator keeps a copy of its own
  // Detaching hands over the reference so that Release's return value can be read; 0 means the
  // navigator holds no reference to the format object. TearDown's reset then finds an empty
  // pointer.
  EXPECT_EQ(0u, format_.detach()->Release());
  // The one lock left is the navigator's own.
  EXPECT_EQ(baseline_ + 1, trelvane::ModuleLockCount());
  EXPECT_EQ(u"still here", Subject(nav));
  tv::ComPtr<IMarshal> m;
  EXPECT_EQ(E_NOINTERFACE, nav->QueryInterface(IID_IMarshal, m.put_void()));
  EXPECT_EQ(nullptr, m.get());
  // 0 shows that neither the read nor the refused QueryInterface left a reference behind.
  EXPECT_EQ(0u, nav->Release());
}

}  // namespace
