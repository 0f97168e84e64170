// Shell folders, item lists, path helpers and the message box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "env.h"
#include "temp_dir.h"
#include "tv/com_owners.h"
#include "tv/seams/shell.h"
#include "tv/seams/user.h"
#include "tv/utf.h"
#include "win32.h"

namespace {

// Returns the folder's path, or a marker telling which step failed: "<failed>" when the lookup
// itself fails, "<no path>" when an item list came back but could not be turned into a path. The
// lookup's result also goes out through hr.
std::u16string FolderOf(int csidl, HRESULT* hr) {
  LPITEMIDLIST items = nullptr;
  *hr = SHGetSpecialFolderLocation(nullptr, csidl, &items);
  if (FAILED(*hr)) return u"<failed>";
  WCHAR path[MAX_PATH] = {};
  BOOL ok = SHGetPathFromIDListW(items, path);
  // The item list belongs to the caller and is freed through the shell's allocator. This comes
  // after the conversion, which still reads the list, and before the return, so a failed
  // conversion does not leak it.
  tv::ComPtr<IMalloc> m;
  EXPECT_EQ(S_OK, SHGetMalloc(m.put()));
  m->Free(items);
  return ok ? std::u16string(path) : u"<no path>";
}

class ShellFolders : public ::testing::Test {
 protected:
  // The case's path under this test's own folder.
  std::string At(const char* p) const { return p ? root_ + p : std::string(); }
  // Must stay declared before root_, because members are initialized in declaration order and
  // root_ reads its path.
  const tv::test::TempDir scratch_{"tv-shell"};
  const std::string root_ = scratch_.path();
};

TEST_F(ShellFolders, SpecialFoldersFollowTheBaseDirectoriesAndAreMadeWhenMissing) {
  const tv::test::SavedEnv saved{"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  // A null variable is unset, while "" is set but empty, and both fall back to HOME. A null
  // expected means the lookup must fail. The row with "/x/data/" shows that a trailing slash is
  // dropped from the result.
  struct Case {
    const char* home;
    const char* data;
    const char* config;
    int csidl;
    const char16_t* expected;
  } cases[] = {
      {"/home/u", "/x/data", "/x/config", CSIDL_LOCAL_APPDATA, u"/x/data"},
      {"/home/u", "/x/data", "/x/config", CSIDL_APPDATA, u"/x/config"},
      {"/home/u", nullptr, nullptr, CSIDL_LOCAL_APPDATA, u"/home/u/.local/share"},
      {"/home/u", nullptr, nullptr, CSIDL_APPDATA, u"/home/u/.config"},
      {"/home/u", "", "", CSIDL_APPDATA, u"/home/u/.config"},
      {nullptr, "/x/data/", nullptr, CSIDL_LOCAL_APPDATA, u"/x/data"},
      {nullptr, nullptr, nullptr, CSIDL_LOCAL_APPDATA, nullptr},
      {nullptr, nullptr, nullptr, CSIDL_APPDATA, nullptr},
      {"/home/u", nullptr, nullptr, 5, nullptr},
  };
  for (const auto& c : cases) {
    // An empty value is passed on as it is, since At("") would yield the test's root folder and
    // the variable would no longer be empty.
    auto set = [&](const char* name, const char* value) {
      if (!value) unsetenv(name);
      else setenv(name, *value ? At(value).c_str() : "", 1);
    };
    set("HOME", c.home);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CONFIG_HOME", c.config);
    HRESULT hr = S_OK;
    std::u16string got = FolderOf(c.csidl, &hr);
    if (c.expected) {
      EXPECT_EQ(S_OK, hr);
      EXPECT_EQ(tv::FromUtf8(root_) + c.expected, got);
      // Nothing in the test creates these folders, so their existence shows that the lookup made
      // them.
      EXPECT_TRUE(std::filesystem::is_directory(tv::ToUtf8(got)));
    } else {
      EXPECT_TRUE(FAILED(hr)) << tv::ToUtf8(got);
    }
  }
}

TEST_F(ShellFolders, SeamsMakeLookUpsFail) {
  const tv::test::SavedEnv saved{"XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  setenv("XDG_DATA_HOME", At("/x/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", At("/x/config").c_str(), 1);
  // S_OK from the hook lets the real lookup go ahead, so only the local folder fails.
  tv::seams::shell().specialFolder = [](int csidl) { return csidl == CSIDL_LOCAL_APPDATA ? E_FAIL : S_OK; };
  HRESULT hr = S_OK;
  EXPECT_EQ(u"<failed>", FolderOf(CSIDL_LOCAL_APPDATA, &hr));
  EXPECT_EQ(E_FAIL, hr);
  EXPECT_EQ(tv::FromUtf8(At("/x/config")), FolderOf(CSIDL_APPDATA, &hr));
  // The lookup still succeeds here and only the conversion fails, hence the other marker.
  tv::seams::shell().failPathFromIDList = true;
  EXPECT_EQ(u"<no path>", FolderOf(CSIDL_APPDATA, &hr));
  // Clears the forced failure, so that the next call fails because of its null list alone.
  tv::seams::ResetShell();
  // Starts non-empty, so the check below proves that a failed call still empties the buffer.
  WCHAR path[MAX_PATH] = {u'x'};
  EXPECT_FALSE(SHGetPathFromIDListW(nullptr, path));
  EXPECT_EQ(0, path[0]);
}

TEST(Shell, PathRemoveExtension) {
  // Only a dot after the last separator counts, and only the last such dot: "name.tar.gz" loses
  // ".gz", while "b.dir/file" stays whole. Both slash and backslash are separators.
  struct Case { const char16_t* in; const char16_t* out; } cases[] = {
      {u"/a/b/TALVERIDGE ORV.vlg", u"/a/b/TALVERIDGE ORV"},
      {u"/a/b.dir/file", u"/a/b.dir/file"},
      {u"/a/b/name.tar.gz", u"/a/b/name.tar"},
      {u"name.", u"name"},
      {u"noext", u"noext"},
      {u"", u""},
      {u"C:\\dir.x\\file", u"C:\\dir.x\\file"},
  };
  for (const auto& c : cases) {
    // The call edits its argument in place, so each literal is copied into a writable buffer
    // first.
    WCHAR buf[MAX_PATH];
    wcscpy_s(buf, MAX_PATH, c.in);
    PathRemoveExtensionW(buf);
    EXPECT_EQ(std::u16string(c.out), std::u16string(buf)) << tv::ToUtf8(c.in);
  }
}

TEST(User, MessageBoxWritesOneEntryToStandardErrorOrIsCaptured) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(IDOK, MessageBoxW(nullptr, u"Can't open log file /x", u"TALVERIDGE ORV", MB_SYSTEMMODAL | MB_ICONERROR));
  EXPECT_EQ("TALVERIDGE ORV: Can't open log file /x\n", ::testing::internal::GetCapturedStderr());

  std::vector<std::pair<std::u16string, UINT>> boxes;
  // With a hook installed the box goes to the hook alone, and its type arrives unchanged.
  tv::seams::user().messageBox = [&](HWND, const std::u16string& text, const std::u16string& caption, UINT type) {
    boxes.push_back({caption + u"|" + text, type});
    return IDOK;
  };
  ::testing::internal::CaptureStderr();
  MessageBoxW(nullptr, u"text", u"caption", 0x1010);
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(u"caption|text", boxes[0].first);
  EXPECT_EQ(0x1010u, boxes[0].second);
}

}  // namespace
