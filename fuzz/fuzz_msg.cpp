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
#include "tv/seams/mapi.h"
#include "tv/utf.h"

namespace {

std::basic_string<WCHAR> Wide(const char* s) {
  std::basic_string<WCHAR> w;
  while (*s) w.push_back(static_cast<WCHAR>(*s++));
  return w;
}

struct Records {
  std::vector<VariableRecord> rows;
  explicit Records(const std::vector<std::basic_string<WCHAR>>& names) : rows(names.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
      rows[i].attribute = SysAllocString(names[i].c_str());
      rows[i].block = SysAllocString(TVW("msg"));
      VariantInit(&rows[i].value);
    }
  }
  ~Records() {
    for (auto& r : rows) {
      SysFreeString(r.attribute);
      SysFreeString(r.block);
      VariantClear(&r.value);
    }
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
};

std::vector<std::basic_string<WCHAR>> AllNames() {
  std::vector<std::basic_string<WCHAR>> names;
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
  Records all(AllNames());
  nav->GetValues(0, 0, 0, static_cast<LONG>(all.rows.size()), all.rows.data());
  for (auto& r : all.rows)
    if (r.handled != 0 && r.handled != 1) __builtin_trap();

  // The body once more, through the stream: the single fetch is made to report it too large.
  tv::seams::mapi().HrGetOneProp = [](ULONG tag) {
    return PROP_ID(tag) == PROP_ID(PR_BODY_W) ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK;
  };
  Records body({Wide("BODY")});
  nav->GetValues(0, 0, 0, 1, body.rows.data());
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
  std::basic_string<WCHAR> wpath = tv::FromUtf8(path);
  BSTR bpath = SysAllocString(wpath.c_str());

  IOrbelFileNavigator* nav = nullptr;
  if (SUCCEEDED(Format()->OpenNavigator(bpath, 0, &nav)) && nav) {
    ReadAll(nav);

    Records changes({Wide("SUBJECT"), Wide("BODY"), Wide("CLIENT_SUBMIT_TIME"), Wide("SENDER_NAME")});
    changes.rows[0].value.vt = VT_BSTR;
    changes.rows[0].value.bstrVal = SysAllocString(TVW("Fuzzed subject \u00e9\u4e2d"));
    std::basic_string<WCHAR> longBody(20000, WCHAR('b'));
    changes.rows[1].value.vt = VT_BSTR;
    changes.rows[1].value.bstrVal = SysAllocString(longBody.c_str());
    changes.rows[2].value.vt = VT_DATE;
    changes.rows[2].value.date = 45356.295833;
    changes.rows[3].value.vt = VT_I4;
    changes.rows[3].value.lVal = 42;
    nav->SetValues(0, 0, 0, static_cast<LONG>(changes.rows.size()), changes.rows.data(), 0);
    HRESULT saved = nav->Save();
    nav->Release();

    if (SUCCEEDED(saved)) {
      nav = nullptr;
      if (SUCCEEDED(Format()->OpenNavigator(bpath, 0, &nav)) && nav) {
        ReadAll(nav);
        nav->Release();
      }
    }
  }
  SysFreeString(bpath);
  return 0;
}
