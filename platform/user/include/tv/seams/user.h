// Test switchboard of the message box: when messageBox is set, MessageBoxW hands each box to it
// (owner, text, caption, style) instead of writing it to standard error, and answers its result.
#pragma once
#include <functional>
#include <string>
#include "tv/user.h"

namespace tv::seams {
struct UserSeams {
  std::function<int(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type)> messageBox;
};
UserSeams& user();
inline void ResetUser() { user() = UserSeams{}; }
}  // namespace tv::seams
