// MessageBoxW on POSIX: one entry per box on standard error (see tv/user.h).
#include <cstdio>
#include <string>

#include "tv/seams/user.h"
#include "tv/user.h"
#include "tv/utf.h"

namespace tv::seams {
// Answers a message box at once, through the hook if one is set, otherwise by printing it and
// choosing a button from the style.
UserSeams& user() {
  static UserSeams s;
  return s;
}
}  // namespace tv::seams

extern "C" int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::u16string text = lpText ? lpText : u"";
  std::u16string caption = lpCaption ? lpCaption : u"Error";
  if (auto& hook = tv::seams::user().messageBox; hook) return hook(hWnd, text, caption, uType);
  std::string line = tv::ToUtf8(caption) + ": " + tv::ToUtf8(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The low four bits select the button set, so icon bits drop out: MB_YESNO | MB_ICONQUESTION is
  // 0x24, leaving 4 and IDYES.
  switch (uType & 0xF) {
    case MB_YESNO:
    case MB_YESNOCANCEL: return IDYES;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_RETRYCANCEL: return IDRETRY;
    default: return IDOK;
  }
}
