// Message files from arbitrary bytes, through the navigator exactly as a host drives it: the
// format object opens the file, GetValues reads every named property (the attachment names and
// the body included) and a few decimal tags, the body is read again through its stream path,
// then SetValues changes the subject, the body (past the single-fetch limit) and a time, Save
// writes them, and the saved file is opened and read once more.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "msgstore/tag_finder.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"
#include "record_array.h"
#include "tv/seams/mapi.h"
#include "tv/utf.h"

namespace {

std::u16string Wide(const char* s) {
  std::u16string w;
  while (*s) w.push_back(static_cast<char16_t>(*s++));
  return w;
}

std::vector<std::u16string> AllNames() {
  std::vector<std::u16string> names;
  for (const auto& row : TagNameTable) names.emplace_back(row.name);
  for (const char* tag : {"3604511", "1703967", "235405343", "805830720", "4294967294", "0", "99999999999"})
    names.push_back(Wide(tag));
  return names;
}

IOrbelFileFormat* Format() {
  static IOrbelFileFormat* format = [] {
    CComObject<CMsgFormat>* object = nullptr;
    if (FAILED(CComObject<CMsgFormat>::CreateInstance(&object)) || !object) __builtin_trap();
    object->AddRef();
    return static_cast<IOrbelFileFormat*>(object);
  }();
  return format;
}

void ReadAll(IOrbelFileNavigator* nav) {
  tv::test::RecordArray all(AllNames(), u"msg");
  nav->GetValues(0, 0, 0, all.count(), all.data());
  for (auto& r : all)
    if (r.handled != 0 && r.handled != 1) __builtin_trap();

  // The body once more, through the stream: the single fetch is made to report it too large.
  tv::seams::mapi().HrGetOneProp = [](ULONG tag) {
    return PROP_ID(tag) == PROP_ID(PR_BODY_W) ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK;
  };
  tv::test::RecordArray body({u"BODY"}, u"msg");
  nav->GetValues(0, 0, 0, 1, body.data());
  tv::seams::mapi().HrGetOneProp = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/input.msg";
  static unsigned runs = 0;
  if (++runs % 512 == 0) {
    // Failed opens are logged; keep the log from growing for the whole run.
    fuzz::DropLog();
  }
  if (!fuzz::WriteFile(path, data, size)) return 0;
  std::u16string wpath = tv::FromUtf8(path);
  BSTR bpath = SysAllocString(wpath.c_str());

  tv::ComPtr<IOrbelFileNavigator> nav;
  if (SUCCEEDED(Format()->OpenNavigator(bpath, 0, nav.put())) && nav) {
    ReadAll(nav.get());

    tv::test::RecordArray changes({u"SUBJECT", u"BODY", u"CLIENT_SUBMIT_TIME", u"SENDER_NAME"}, u"msg");
    changes.SetText(0, u"Fuzzed subject \u00e9\u4e2d");
    changes.SetText(1, std::u16string(20000, u'b'));
    changes.SetDate(2, 45356.295833);
    changes.SetI4(3, 42);
    nav->SetValues(0, 0, 0, changes.count(), changes.data(), 0);
    HRESULT saved = nav->Save();
    nav.reset();

    // The saved file opens and reads again (put() lets the first navigator's owner be reused).
    if (SUCCEEDED(saved) && SUCCEEDED(Format()->OpenNavigator(bpath, 0, nav.put())) && nav) ReadAll(nav.get());
    nav.reset();
  }
  SysFreeString(bpath);
  return 0;
}
