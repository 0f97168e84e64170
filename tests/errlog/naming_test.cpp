// Where the log lies, its name, the process's source name and quiet processes.
#include "errlog_fixture.h"

namespace errlog_test {
namespace {

TEST_F(ErrLogTest, WithoutADisplayNameTheLogIsTheFixedNameUnderTheLocalDataFolder) {
  EXPECT_TRUE(Write(theErrLog, u"CMsgFile::CMsgFile", u"first entry"));
  // The path is compared after the write because the first entry is what makes the log settle its
  // names.
  EXPECT_EQ(tv::FromUtf8(DefaultLog()), std::u16string(theErrLog.LogPath()));
  EXPECT_TRUE(fs::is_regular_file(data_ + "/TALVERIDGE/TALVERIDGE ORV/TALVERIDGE ORV.vlg"));
  EXPECT_EQ(u"TALVERIDGE ORV", GetProductDisplayName(u"TALVERIDGE ORV"));
}

// The machine's value wins when it is a non-empty REG_SZ that fits; otherwise the user's is tried,
// then the caller's default. The limit is 1024 bytes with the terminator: 511 units need 2 * 512 =
// 1024 and pass, 513 need 1028 and are refused.
TEST_F(ErrLogTest, DisplayNameComesFromTheMachineThenTheUser) {
  struct Case {
    const char* name;
    // REG_NONE leaves the key out altogether, which differs from the case of an empty string
    // stored as REG_SZ.
    DWORD machineType;  // REG_NONE: no value
    std::u16string machine;
    DWORD userType;
    std::u16string user;
    std::u16string expected;
  } cases[] = {
      {"nothing", REG_NONE, u"", REG_NONE, u"", u"TALVERIDGE ORV"},
      {"machine empty, user set", REG_SZ, u"", REG_SZ, u"User Product", u"User Product"},
      {"both set", REG_SZ, u"Machine Product", REG_SZ, u"User Product", u"Machine Product"},
      {"expandable under both", REG_EXPAND_SZ, u"Machine", REG_EXPAND_SZ, u"User", u"TALVERIDGE ORV"},
      {"machine expandable, user plain", REG_EXPAND_SZ, u"Machine", REG_SZ, u"User", u"User"},
      {"a number", REG_DWORD, u"ab", REG_NONE, u"", u"TALVERIDGE ORV"},
      {"too long", REG_SZ, std::u16string(513, u'L'), REG_NONE, u"", u"TALVERIDGE ORV"},
      {"longest", REG_SZ, std::u16string(511, u'M'), REG_NONE, u"", std::u16string(511, u'M')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes both roots, so a value set by one case can't answer for the next.
    fs::remove_all(dir_ + "/registry");
    if (c.machineType != REG_NONE) SetDisplayName(HKEY_LOCAL_MACHINE, c.machineType, Text(c.machine));
    if (c.userType != REG_NONE) SetDisplayName(HKEY_CURRENT_USER, c.userType, Text(c.user));
    EXPECT_EQ(c.expected, GetProductDisplayName(u"TALVERIDGE ORV"));
  }
}

// 512 units of two bytes fill the 1024 bytes with no room for a stored terminator, so the reader
// has to end the text itself and still return all 512 units.
TEST_F(ErrLogTest, RegistryStringOfExactly1024BytesWithoutTerminatorEndsInsideTheBuffer) {
  SetDisplayName(HKEY_LOCAL_MACHINE, REG_SZ, Text(std::u16string(512, u'N'), false));
  WString out = u"unchanged";
  ASSERT_TRUE(ReadRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Talveridge\\Applications\\Quillmar Enterprise", u"", out));
  EXPECT_EQ(std::u16string(512, u'N'), out);
  // A failed read leaves the output alone.
  out = u"unchanged";
  // Just the machine's key was written, so the user's look-up finds nothing.
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, u"Software\\Talveridge\\Applications\\Quillmar Enterprise", u"", out));
  EXPECT_EQ(u"unchanged", out);
  // Now the value exists but has the wrong type: REG_EXPAND_SZ is refused rather than returned
  // unexpanded.
  SetDisplayName(HKEY_CURRENT_USER, REG_EXPAND_SZ, Text(u"x"));
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, u"Software\\Talveridge\\Applications\\Quillmar Enterprise", u"", out));
  EXPECT_EQ(u"unchanged", out);
}

TEST_F(ErrLogTest, TheLogIsNamedAfterTheDisplayName) {
  SetDisplayName(HKEY_CURRENT_USER, REG_SZ, Text(u"Custom Product"));
  // A fresh log and not theErrLog, so its names are settled after the display name was set. The
  // display name changes the file name; the folder keeps its fixed names.
  ErrLog log;
  ASSERT_TRUE(Write(log, u"X::x", u"m"));
  EXPECT_EQ(tv::FromUtf8(Folder() + "Custom Product.vlg"), std::u16string(log.LogPath()));
  EXPECT_TRUE(fs::exists(Folder() + "Custom Product.vlg"));
}

// The folder look-up: which base is used and which folders are asked for.
TEST_F(ErrLogTest, LogFolderLookUpAndCreation) {
  // 301 characters, more than the 260 that the path buffer takes.
  const std::string longBase = "/" + std::string(300, 'a');
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expectedFolder;           // what GetLogFolder writes
    std::vector<std::string> askedDirs;   // CreateDirectoryW calls, in order
  };
  std::vector<Case> cases = {
      {"local data folder", [] {}, data_ + "/TALVERIDGE/TALVERIDGE ORV/",
       {data_ + "/TALVERIDGE", data_ + "/TALVERIDGE/TALVERIDGE ORV"}},
      {"local look-up fails: the roaming folder",
       [] { tv::seams::shell().specialFolder = [](int c) { return c == CSIDL_LOCAL_APPDATA ? E_FAIL : S_OK; }; },
       config_ + "/TALVERIDGE/TALVERIDGE ORV/",
       {config_ + "/TALVERIDGE", config_ + "/TALVERIDGE/TALVERIDGE ORV"}},
      {"both look-ups fail: no folder", [] { tv::seams::shell().specialFolder = [](int) { return E_FAIL; }; }, "", {}},
      {"no path from the item list: APPDATA",
       [this] {
         // The special folder is found but yields no path; this is the step that makes the look-up
         // turn to APPDATA.
         tv::seams::shell().failPathFromIDList = true;
         setenv("APPDATA", (dir_ + "/appdata").c_str(), 1);
         fs::create_directories(dir_ + "/appdata");
       },
       dir_ + "/appdata/TALVERIDGE/TALVERIDGE ORV/",
       {dir_ + "/appdata/TALVERIDGE", dir_ + "/appdata/TALVERIDGE/TALVERIDGE ORV"}},
      {"no path and no APPDATA: an empty base", [] { tv::seams::shell().failPathFromIDList = true; },
       "/TALVERIDGE/TALVERIDGE ORV/", {"/TALVERIDGE", "/TALVERIDGE/TALVERIDGE ORV"}},
      {"APPDATA longer than the buffer: no folder",
       [&] {
         tv::seams::shell().failPathFromIDList = true;
         setenv("APPDATA", longBase.c_str(), 1);
       },
       "", {}},
      {"brand folder exists: made again, then the product folder",
       [this] { fs::create_directories(data_ + "/TALVERIDGE"); }, data_ + "/TALVERIDGE/TALVERIDGE ORV/",
       {data_ + "/TALVERIDGE", data_ + "/TALVERIDGE/TALVERIDGE ORV"}},
      {"both folders exist: nothing made",
       [this] { fs::create_directories(data_ + "/TALVERIDGE/TALVERIDGE ORV"); }, data_ + "/TALVERIDGE/TALVERIDGE ORV/",
       {}},
      {"a base too long for the brand folders: no folder",
       [this] {
         std::string base = dir_ + "/";
         // The base is padded to 240 characters. "/TALVERIDGE/TALVERIDGE ORV/" adds 27, and 267
         // does not fit in 260.
         setenv("XDG_DATA_HOME", (base + std::string(240 - base.size(), 'b')).c_str(), 1);
       },
       "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A brand or product folder left by the case before would change which folders are asked for.
    fs::remove_all(data_);
    fs::create_directories(data_);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    unsetenv("APPDATA");
    tv::seams::ResetShell();
    std::vector<std::string> asked;
    // The case is recognised by its name: reword "empty base" in the table and the hook below
    // would let folders be made at the filesystem root.
    bool realRoot = std::string(c.name).find("empty base") != std::string::npos;
    tv::seams::kernel().createDirectory = [&](const std::u16string& p) -> DWORD {
      asked.push_back(tv::ToUtf8(p));
      // ERROR_SUCCESS lets the real creation go ahead, as the is_directory check below relies on;
      // an error stands in for a refused one.
      return realRoot ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;  // never make folders at the root
    };
    // Runs after the resets so that its changes hold. Folders it makes through fs do not pass the
    // hook and are not recorded.
    c.setup();
    // Folders at the root are never made here; if an earlier run left them, nothing is asked.
    if (realRoot && fs::is_directory("/TALVERIDGE/TALVERIDGE ORV/")) c.askedDirs.clear();
    WCHAR folder[261];
    // The filler keeps an untouched buffer from passing for the empty string that a failed look-up
    // must write. The array has one unit more than the 260 passed on, which leaves room for a
    // terminator.
    std::fill(std::begin(folder), std::end(folder), u'#');
    GetLogFolder(folder, 260);
    EXPECT_EQ(c.expectedFolder, tv::ToUtf8(folder));
    EXPECT_EQ(c.askedDirs, asked);
    if (!c.askedDirs.empty() && !realRoot) {
      EXPECT_TRUE(fs::is_directory(c.askedDirs.back()));
    }
  }
}

// Without a folder there is no log path: a bare file name would put the log in whatever folder the
// process runs in. Entries then report at once, saying that there is no path.
TEST_F(ErrLogTest, WithoutAFolderThereIsNoLogPath) {
  tv::seams::shell().specialFolder = [](int) { return E_FAIL; };
  ErrLog log;
  log.ResolveNames(nullptr);
  EXPECT_EQ(u"", std::u16string(log.LogPath()));
  EXPECT_FALSE(Write(log, u"X::x", u"m"));
  EXPECT_TRUE(Sleeps().empty());
  ASSERT_EQ(1u, Boxes().size());
  EXPECT_EQ(u"Can't open log file (no log path: the user's data folder is not known, or the path would be too long)",
            Boxes()[0].text);
  EXPECT_FALSE(fs::exists("TALVERIDGE ORV.vlg"));
}

// Texts never run past their fields; a log path that does not fit is not cut, and a display
// name that does not fit does not send the entries to the default product's log.
TEST_F(ErrLogTest, LongDisplayNamesAndFoldersNeverOverrunThePath) {
  struct Case {
    // The folder is this length plus the 27 characters of "/TALVERIDGE/TALVERIDGE ORV/"; the file
    // name with ".vlg" must then fit into what is left of 260.
    std::size_t baseLength;  // length of the local data folder
    std::u16string display;
    std::string expectedFile;  // "" for no log path
  } cases[] = {
      {100, std::u16string(300, u'D'), ""},  // name too long for the field: no log path
      {200, std::u16string(29, u'E'), std::string(29, 'E') + ".vlg"},  // 227 + 33 = 260
      {200, std::u16string(30, u'E'), ""},  // 261: no log path, not the default product's log
      {213, u"X", "X.vlg"},  // folder 240 + "X.vlg": fits
      {224, u"Y", "Y.vlg"},  // 251 + 5 = 256
      {228, u"Z", "Z.vlg"},  // 255 + 5 = 260: exactly fills the field
      {229, u"Z", ""},  // 256 + 5 = 261: too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseLength);
    std::string base = dir_ + "/";
    // The subtraction is unsigned, so the temporary folder's path must be shorter than the
    // smallest baseLength, 100; a longer one would wrap to a huge count.
    base += std::string(c.baseLength - base.size(), 'p');
    setenv("XDG_DATA_HOME", base.c_str(), 1);
    fs::remove_all(dir_ + "/registry");
    SetDisplayName(HKEY_LOCAL_MACHINE, REG_SZ, Text(c.display));
    // No folder is made, yet the path is still expected below: naming does not depend on the
    // creation succeeding.
    tv::seams::kernel().createDirectory = [](const std::u16string&) -> DWORD { return ERROR_ACCESS_DENIED; };
    ErrLog log;
    log.ResolveNames(nullptr);
    std::u16string path = log.LogPath();
    EXPECT_LE(path.size(), 260u);
    if (c.expectedFile.empty()) {
      EXPECT_EQ(u"", path);
    } else {
      EXPECT_EQ(tv::FromUtf8(base + "/TALVERIDGE/TALVERIDGE ORV/" + c.expectedFile), path);
    }
    // The source name is settled even when there is no log path.
    EXPECT_EQ(u"TestHost.exe", std::u16string(log.SourceName()));
  }
}

// Where the log goes for each way the folder look-up can end: a folder that does not fit gives
// no log path (never the working directory, never the filesystem root), and so does no special
// folder at all; the empty base is kept for a folder without a path and no APPDATA.
// Relative XDG variables are ignored.
TEST_F(ErrLogTest, AFolderThatDoesNotFitGivesNoLogPath) {
  const std::string home = dir_ + "/home";
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string expected;  // the log path; "" for none
    std::vector<std::string> askedDirs;
  };
  std::vector<Case> cases = {
      {"brand folders do not fit after the data folder",
       [this] {
         std::string base = dir_ + "/";
         setenv("XDG_DATA_HOME", (base + std::string(241 - base.size(), 'b')).c_str(), 1);
       },
       "", {}},
      {"a data folder longer than 260 characters",
       [this] { setenv("XDG_DATA_HOME", (dir_ + "/" + std::string(150, 'l') + "/" + std::string(150, 'm')).c_str(), 1); },
       "", {}},
      {"no path from the item list and an APPDATA longer than the field",
       [] {
         tv::seams::shell().failPathFromIDList = true;
         setenv("APPDATA", ("/" + std::string(300, 'a')).c_str(), 1);
       },
       "", {}},
      {"no special folder at all: no log path (never the working directory)",
       [] { tv::seams::shell().specialFolder = [](int) { return E_FAIL; }; }, "", {}},
      {"relative XDG folders and a relative HOME: no log path",
       [] {
         setenv("XDG_DATA_HOME", "data", 1);
         setenv("XDG_CONFIG_HOME", "config", 1);
         setenv("HOME", "home", 1);
       },
       "", {}},
      {"relative XDG folders and no HOME: no log path",
       [] {
         setenv("XDG_DATA_HOME", "data", 1);
         setenv("XDG_CONFIG_HOME", "config", 1);
         unsetenv("HOME");
       },
       "", {}},
      {"no path from the item list and no APPDATA: the empty base",
       [] { tv::seams::shell().failPathFromIDList = true; }, "/TALVERIDGE/TALVERIDGE ORV/TALVERIDGE ORV.vlg",
       {"/TALVERIDGE", "/TALVERIDGE/TALVERIDGE ORV"}},
      {"a relative XDG_DATA_HOME is ignored", [] { setenv("XDG_DATA_HOME", "data", 1); },
       home + "/.local/share/TALVERIDGE/TALVERIDGE ORV/TALVERIDGE ORV.vlg",
       {home + "/.local/share/TALVERIDGE", home + "/.local/share/TALVERIDGE/TALVERIDGE ORV"}},
      {"a relative XDG_CONFIG_HOME is ignored",
       [] {
         tv::seams::shell().specialFolder = [](int c) { return c == CSIDL_LOCAL_APPDATA ? E_FAIL : S_OK; };
         setenv("XDG_CONFIG_HOME", "config", 1);
       },
       home + "/.config/TALVERIDGE/TALVERIDGE ORV/TALVERIDGE ORV.vlg",
       {home + "/.config/TALVERIDGE", home + "/.config/TALVERIDGE/TALVERIDGE ORV"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    unsetenv("APPDATA");
    tv::seams::ResetShell();
    std::vector<std::string> asked;
    // Folders are only recorded, never made: nothing may appear at the root or elsewhere.
    tv::seams::kernel().createDirectory = [&](const std::u16string& p) -> DWORD {
      asked.push_back(tv::ToUtf8(p));
      return ERROR_ACCESS_DENIED;
    };
    c.setup();
    ErrLog log;
    log.ResolveNames(nullptr);
    EXPECT_EQ(c.expected, tv::ToUtf8(log.LogPath()));
    EXPECT_EQ(c.askedDirs, asked);
  }
  EXPECT_FALSE(fs::exists("data/TALVERIDGE"));
  EXPECT_FALSE(fs::exists("config/TALVERIDGE"));
}

TEST_F(ErrLogTest, NoLogPathReportsAtOnceWithoutWaiting) {
  std::string base = dir_ + "/";
  base += std::string(229 - base.size(), 'q');
  setenv("XDG_DATA_HOME", base.c_str(), 1);
  tv::seams::kernel().createDirectory = [](const std::u16string&) -> DWORD { return ERROR_ACCESS_DENIED; };
  ErrLog log;
  EXPECT_FALSE(Write(log, u"X::x", u"m"));
  EXPECT_TRUE(Sleeps().empty());
  ASSERT_EQ(1u, Boxes().size());
  EXPECT_EQ(u"Can't open log file (no log path: the user's data folder is not known, or the path would be too long)",
            Boxes()[0].text);
}

// The source name is what follows the last separator. A process is quiet when that whole name
// matches a known one, whatever the case of its letters; "w3wp.exe2" and "Merrowhold.exe.bak" show
// that a matching beginning is not enough.
TEST_F(ErrLogTest, SourceNameAndQuietProcesses) {
  // 1 + 150 + 1 + 150 = 302 characters of folders, so the file name starts beyond a 260-character
  // buffer and must still be found whole.
  const std::u16string longDirs = u"/" + std::u16string(150, u'd') + u"/" + std::u16string(150, u'e');
  struct Case {
    std::u16string exe;  // empty: the executable's path can't be had
    std::u16string source;
    bool quiet;
  } cases[] = {
      {u"/opt/app/TestHost.exe", u"TestHost.exe", false},
      {u"/a/b/c/d/Host.exe", u"Host.exe", false},
      {u"NoSeparator.exe", u"NoSeparator.exe", false},
      {u"/srv/w3wp.exe", u"w3wp.exe", true},
      {u"/srv/W3WP.EXE", u"W3WP.EXE", true},
      {u"/srv/BrenlowDbServer.exe", u"BrenlowDbServer.exe", true},
      {u"/srv/brenlowwebserver.exe", u"brenlowwebserver.exe", true},
      {u"/srv/MERROWHOLD.EXE", u"MERROWHOLD.EXE", true},
      {u"/srv/Merrowhold.exe.bak", u"Merrowhold.exe.bak", false},
      {u"/srv/w3wp.exe2", u"w3wp.exe2", false},
      {longDirs + u"/BrenlowWebServer.exe", u"BrenlowWebServer.exe", true},  // a path longer than the buffer
      {u"/x/" + std::u16string(300, u'n'), std::u16string(259, u'n'), false},
      {u"", u"(\?\?\?-Error getting module name)", false},
  };
  std::u16string firstPath;
  for (const auto& c : cases) {
    SCOPED_TRACE(tv::ToUtf8(c.exe));
    // Drops the path or failure set by the case before, along with the executable chosen in SetUp.
    tv::seams::ResetKernel();
    if (c.exe.empty()) tv::seams::kernel().failExePath = true;
    else tv::seams::kernel().exePath = c.exe;
    ErrLog log;
    log.ResolveNames(nullptr);
    EXPECT_EQ(c.source, std::u16string(log.SourceName()));
    // Two bytes for each UTF-16 unit, without a terminator: "TestHost.exe" has 12 units and gives
    // 24.
    EXPECT_EQ(LONG(2 * c.source.size()), log.SourceBytes());
    EXPECT_EQ(c.quiet, log.IsQuiet());
    // Quiet or not, every process of the user shares the one log.
    if (firstPath.empty()) firstPath = log.LogPath();
    EXPECT_EQ(firstPath, std::u16string(log.LogPath()));
  }
}

// An override is stored in the log object and not just in the entry: the second write passes none
// and still carries the first one's name.
TEST_F(ErrLogTest, SourceOverrideReplacesTheNameForLaterEntriesToo) {
  ErrLog log;
  ASSERT_TRUE(Write(log, u"X::x", u"one", 0, 0, u"Override"));
  ASSERT_TRUE(Write(log, u"X::x", u"two"));
  auto records = Records(DefaultLog());
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(u"Override", records[0].source);
  EXPECT_EQ(u"Override", records[1].source);
  std::u16string longer(400, u'o');
  ASSERT_TRUE(Write(log, u"X::x", u"three", 0, 0, longer.c_str()));
  // An override is cut at 260 units, one more than the 259 kept of an executable's name.
  EXPECT_EQ(std::u16string(260, u'o'), std::u16string(log.SourceName()));
}

// Eight threads race to name one log. They are joined before the results are read, so the checks
// see the settled state.
TEST_F(ErrLogTest, NamingRunsOnceAcrossThreads) {
  ErrLog log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { log.ResolveNames(nullptr); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(log.IsNamed());
  EXPECT_EQ(tv::FromUtf8(DefaultLog()), std::u16string(log.LogPath()));
  // Settled once: a later change of the environment changes nothing in this process.
  setenv("XDG_DATA_HOME", (dir_ + "/elsewhere").c_str(), 1);
  // This call must do nothing: if names were worked out again, entries of one process could end up
  // in two logs.
  log.ResolveNames(nullptr);
  EXPECT_EQ(tv::FromUtf8(DefaultLog()), std::u16string(log.LogPath()));
}

}  // namespace
}  // namespace errlog_test
