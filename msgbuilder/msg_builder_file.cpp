// Writing a built message to a compound file (kept apart so that programs that only build
// messages in memory do not need the file layer).
#include "msgbuilder/msg_builder.h"

#include "tv/com_owners.h"
#include "tv/utf.h"

namespace tv::test {

HRESULT WriteMsgFile(const std::string& path, const MessageSpec& m) {
  std::u16string wpath = tv::FromUtf8(path);
  tv::ComPtr<IStorage> root;
  HRESULT hr = StgCreateDocfile(wpath.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, root.put());
  if (FAILED(hr)) return hr;
  return WriteMessage(root.get(), m);
}

}  // namespace tv::test
