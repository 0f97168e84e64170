// The registry: names, value types, enumeration, deletion, the file format and several
// processes writing at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "env.h"
#include "temp_dir.h"
#include "utf_cases.h"
#include "tv/bytes.h"
#include "tv/seams/registry.h"
#include "tv/utf.h"
#include "win32.h"

namespace fs = std::filesystem;

namespace {

// Drives the registry API against a private scratch folder and checks each result through the
// calls themselves, through the text of machine.reg and user.reg, or both. The fixture points
// TRELVANE_REGISTRY_DIR at a new folder before a test body runs, so the two hive files begin
// absent. Its helpers write through the API, plant whole files behind its back, or read a file's
// raw text, which lets a test set up one side and inspect the other. Handles from Create belong to
// the caller. Tests that need the stored form, not what the process remembers, call Reload between
// writing and reading.
class RegistryTest : public ::testing::Test {
 protected:
  // Declaration order matters for these three: the folder must exist before dir_ copies its path,
  // and dir_ must be filled before the environment variable takes it. Destruction runs in reverse,
  // so the variable's guard goes before the folder does.
  const tv::test::TempDir scratch_{"tv-registry"};
  const std::string dir_ = scratch_.path();
  const tv::test::ScopedEnv registryDir_{"TRELVANE_REGISTRY_DIR", dir_};

  std::string MachineFile() const { return dir_ + "/machine.reg"; }
  std::string UserFile() const { return dir_ + "/user.reg"; }

  // The file's text (UTF-16LE with byte-order mark) as UTF-8.
  static std::string FileText(const std::string& path) {
    // A missing file reads as no bytes and so also gives the "<no BOM>" marker, which no expected
    // line matches. The casts to unsigned char are needed where char is signed: there the byte
    // 0xFF would compare as -1 and never equal 0xFF. An odd last byte is dropped by the division,
    // so 7 bytes give two units after the mark.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 2 || (unsigned char)bytes[0] != 0xFF || (unsigned char)bytes[1] != 0xFE) return "<no BOM>";
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    tv::bytes::LoadUnits16(bytes.data() + 2, text.size(), text.data());
    return tv::ToUtf8(text);
  }

  // Writes beside the target and then renames over it, so the path goes from the old content to
  // the new in one step and names a different file afterwards. The stream is closed first because
  // unflushed bytes would otherwise be missing when the name changes.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path + ".new", std::ios::binary);
    out << bytes;
    out.close();
    fs::rename(path + ".new", path);
  }

  static std::string Utf16File(const std::u16string& text) {
    std::string b = "\xFF\xFE";
    tv::bytes::BasicWriter(b).Units16(text.data(), text.size());
    return b;
  }

  // Gives the file a new identity with the same bytes, so this process reads it afresh just as
  // a new process would.
  static void Reload(const std::string& path) {
    // The bytes stay equal but the permission bits do not carry over: the replacement is a newly
    // created file with default bits. A test that cares about permissions must set them again
    // after this call.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    WriteFile(path, bytes);
  }

  // Makes missing parent keys on the way and opens the key if it is there already. A failure is
  // recorded without stopping the test, and the null handle is returned, so later calls on it fail
  // too. The caller closes the handle.
  static HKEY Create(HKEY root, const char16_t* path) {
    HKEY k = nullptr;
    DWORD disp = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, &disp));
    return k;
  }

  // The size is in bytes and counts the terminator, as REG_SZ data does: "hello" is (5 + 1) * 2 =
  // 12 bytes. A failed ASSERT leaves only this helper; the calling test goes on.
  static void SetString(HKEY k, const char16_t* name, const std::u16string& text, DWORD type = REG_SZ) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                            DWORD((text.size() + 1) * 2)));
  }

  // Errors come back as text so that a test can compare them like values: "<no key>" when the open
  // fails, and the status in angle brackets when the query does, such as "<2>" for
  // ERROR_FILE_NOT_FOUND. The key is closed before either result is returned.
  static std::u16string GetString(HKEY root, const char16_t* path, const char16_t* name, DWORD* type = nullptr) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<no key>";
    // The zeroed buffer is offered two bytes short, so its last unit stays zero and the returned
    // text ends even if the stored data has no terminator. Text past an embedded null is cut off
    // here; tests of such data query the value directly.
    WCHAR buf[512] = {};
    DWORD size = sizeof buf - 2, t = 0;
    LSTATUS r = RegQueryValueExW(k, name, nullptr, &t, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (type) *type = t;
    if (r != ERROR_SUCCESS) return u"<" + tv::FromUtf8(std::to_string(r)) + u">";
    return buf;
  }
};

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\MixedCase\\Inner");
  SetString(k, u"ValueName", u"first");
  SetString(k, u"VALUENAME", u"second");  // the same value
  RegCloseKey(k);

  EXPECT_EQ(u"second", GetString(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\INNER", u"valuename"));
  HKEY parent = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\MIXEDCASE", 0, KEY_READ, &parent));
  WCHAR name[64];
  // On input the length is the buffer's room in characters, terminator included; on success it
  // becomes the name's length without it, hence 5 for "Inner".
  DWORD len = 64;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(parent, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::u16string(u"Inner"), name);
  EXPECT_EQ(5u, len);
  RegCloseKey(parent);

  // Creating with another spelling opens the existing key.
  DWORD disp = 0;
  HKEY again = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\MIXEDCASE\\inner", 0, nullptr, 0, KEY_READ,
                                           nullptr, &again, &disp));
  EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disp);
  RegCloseKey(again);

  std::string text = FileText(UserFile());
  // The file shows both halves of the rule at once: the name keeps the spelling of the first
  // SetString, while the data is that of the second. A writer that added a second value for
  // VALUENAME would leave "first" here.
  EXPECT_NE(std::string::npos, text.find("[HKEY_CURRENT_USER\\Software\\MixedCase\\Inner]\r\n\"ValueName\"=\"second\"\r\n"))
      << text;
  // Non-ASCII letters fold too.
  HKEY u = Create(HKEY_CURRENT_USER, u"Software\\\u00C4rger\\\u0416");
  RegCloseKey(u);
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\\u00E4RGER\\\u0436", 0, KEY_READ, &u));
  RegCloseKey(u);
}

TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheFile) {
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  std::vector<BYTE> longBinary(300);
  // The cast wraps at 256, so the pattern goes through high and low bytes: index 36 gives 252 and
  // index 37 gives 259 - 256 = 3. A lost or shifted stretch of the list therefore shows up as a
  // mismatch.
  for (std::size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = BYTE(i * 7);
  // Each entry is a case where the type alone does not settle the written form. Text that is
  // unterminated, has an odd byte count or holds a line break cannot be told from ordinary text
  // once in quotes, and a two-byte REG_DWORD is not a full number. Empty data must come back as a
  // value of size zero, not as a missing value, and an unknown type must keep its number.
  const std::vector<Case> cases = {
      {u"", REG_SZ, {'D', 0, 'e', 0, 'f', 0, 0, 0}},
      {u"Quote\"Back\\slash", REG_SZ, {'"', 0, '\\', 0, 'x', 0, 0, 0}},
      {u"Expand", REG_EXPAND_SZ, {'%', 0, 'H', 0, '%', 0, 0, 0}},
      {u"Dword", REG_DWORD, {0x2A, 0, 0, 0x80}},
      {u"Binary", REG_BINARY, {1, 2, 0xFE}},
      {u"Empty binary", REG_BINARY, {}},
      {u"Long binary", REG_BINARY, longBinary},
      {u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {u"None", REG_NONE, {}},
      {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Unterminated", REG_SZ, {'a', 0, 'b', 0}},
      {u"Odd length", REG_SZ, {'a', 0, 'b'}},
      {u"Line break", REG_SZ, {'a', 0, '\n', 0, 'b', 0, 0, 0}},
      {u"Surrogates \U0001F600", REG_SZ, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
      {u"Short dword", REG_DWORD, {1, 2}},
      {u"Odd type", 0x1234, {9}},
  };
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Types");
  for (const auto& c : cases)
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, c.name, 0, c.type, c.data.data(), DWORD(c.data.size())));
  // A name with a line break has no written form in the file: it is refused.
  const BYTE one[4] = {1};
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(k, u"Line\nbreak", 0, REG_DWORD, one, 4));
  HKEY bad = nullptr;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExW(k, u"Key\rname", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bad, nullptr));
  RegCloseKey(k);
  // Without this the queries below could be answered from what the process still holds in memory,
  // and a fault in the writer or the parser would go unnoticed.
  Reload(MachineFile());

  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Types", 0, KEY_READ, &k));
  for (const auto& c : cases) {
    BYTE buf[512];
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, c.name, nullptr, &type, buf, &size)) << tv::ToUtf8(c.name);
    EXPECT_EQ(c.type, type) << tv::ToUtf8(c.name);
    EXPECT_EQ(c.data, std::vector<BYTE>(buf, buf + size)) << tv::ToUtf8(c.name);
  }
  RegCloseKey(k);

  std::string text = FileText(MachineFile());
  // Pins the written form, which the round trip alone cannot: a writer and reader that shared a
  // mistake would still agree. The bytes 2A 00 00 80 are little-endian, so they become
  // dword:8000002a, while hex lists keep memory order. The unterminated text appears as hex(1)
  // rather than in quotes, which keeps its missing terminator.
  for (const char* line : {"@=\"Def\"\r\n", "\"Quote\\\"Back\\\\slash\"=\"\\\"\\\\x\"\r\n",
                           "\"Expand\"=hex(2):25,00,48,00,25,00,00,00\r\n", "\"Dword\"=dword:8000002a\r\n",
                           "\"Binary\"=hex:01,02,fe\r\n", "\"Empty binary\"=hex:\r\n",
                           "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n", "\"None\"=hex(0):\r\n",
                           "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\r\n", "\"Unterminated\"=hex(1):61,00,62,00\r\n",
                           "\"Odd type\"=hex(1234):09\r\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
  // Long lists continue after ",\" on lines of at most 80 characters.
  std::istringstream lines(text);
  std::string line;
  int continued = 0;
  // getline removes the line feed but leaves the carriage return, so a line of 80 characters
  // measures 81 here, and a continued line ends in comma, backslash and carriage return.
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 81u) << line;
    if (line.size() >= 3 && line.substr(line.size() - 3) == ",\\\r") ++continued;
  }
  // The 300-byte value alone guarantees this. Each byte takes two digits and a comma, so a line of
  // 80 characters with its backslash holds at most 26 bytes, and the first holds 20 after the name
  // and "hex:". That makes at least 12 lines, 11 of them continued.
  EXPECT_GE(continued, 10);
}

TEST_F(RegistryTest, FileStartsWithTheEditorHeaderAndListsKeysParentsFirst) {
  HKEY k = Create(HKEY_CLASSES_ROOT, u"CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32");
  // A null name means the key's default value, which the file writes as @ and not as a quoted
  // name.
  SetString(k, nullptr, u"/opt/x.so");
  SetString(k, u"ThreadingModel", u"Apartment");
  RegCloseKey(k);
  std::string text = FileText(MachineFile());
  // Position 0 means the file begins with exactly this text. The hive's root key gets its own
  // section although it holds no values.
  EXPECT_EQ(0u, text.find("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE]\r\n\r\n")) << text;
  const char* expected =
      "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32]\r\n"
      "@=\"/opt/x.so\"\r\n"
      "\"ThreadingModel\"=\"Apartment\"\r\n\r\n";
  // One search for the joined block checks order and spacing together: every parent has its own
  // section ahead of its child, a blank line follows each section, and the values come in the
  // order they were set.
  EXPECT_NE(std::string::npos, text.find(expected)) << text;
  // The classes view and the machine key are the same store.
  EXPECT_EQ(u"Apartment", GetString(HKEY_LOCAL_MACHINE,
                                    u"Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32",
                                    u"ThreadingModel"));
  // Only the hive that changed gets a file; writing under the classes root must not create the
  // user's.
  EXPECT_FALSE(fs::exists(UserFile()));
}

TEST_F(RegistryTest, ReadsFilesWrittenByHandInBothEncodings) {
  // The order of the lines carries meaning: "Gone" and the Removed key are first made and then
  // deleted, so a reader that gathered deletions before additions would leave them in place. The
  // last section belongs to the other hive, so it must not turn up under the user's root.
  const std::u16string body =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"; a comment\r\n"
      u"[HKEY_CURRENT_USER\\Software\\Hand]\r\n"
      u"@=\"default\"\r\n"
      u"\"Path\"=\"C:\\\\dir\\\\\"\r\n"
      u"\"Num\"=dword:0000ffff\r\n"
      u"\"Bin\"=hex:01,02,\\\r\n  03,04\r\n"
      u"\"Gone\"=\"x\"\r\n"
      u"\"Gone\"=-\r\n"
      u"[HKEY_CURRENT_USER\\Software\\Hand\\Removed]\r\n"
      u"[-HKEY_CURRENT_USER\\Software\\Hand\\Removed]\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\NotThisFile]\r\n"
      u"\"x\"=\"y\"\r\n";
  // The second pass replaces the file under the same path while the process already knows the
  // first one. WriteFile's rename gives it a new identity, so the UTF-8 text, which has no
  // byte-order mark, is really parsed.
  for (bool utf8 : {false, true}) {
    WriteFile(UserFile(), utf8 ? tv::ToUtf8(body) : Utf16File(body));
    EXPECT_EQ(u"default", GetString(HKEY_CURRENT_USER, u"Software\\Hand", u""));
    EXPECT_EQ(u"C:\\dir\\", GetString(HKEY_CURRENT_USER, u"Software\\Hand", u"Path"));
    EXPECT_EQ(u"<2>", GetString(HKEY_CURRENT_USER, u"Software\\Hand", u"Gone"));
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Hand", 0, KEY_READ, &k));
    DWORD num = 0, size = 4, type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"Num", nullptr, &type, reinterpret_cast<BYTE*>(&num), &size));
    EXPECT_EQ(0xFFFFu, num);
    BYTE bin[8];
    size = sizeof bin;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"Bin", nullptr, &type, bin, &size));
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4}), std::vector<BYTE>(bin, bin + size));
    // The count starts at 9 so that a call that left it untouched could not pass for the expected
    // zero.
    DWORD subkeys = 9;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, subkeys);
    RegCloseKey(k);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\NotThisFile", 0, KEY_READ, &k));
  }
}

// A UTF-8 file is read with the codec's kWtf8Latin1 policy: encoded surrogates are those
// surrogates, other bytes that are not UTF-8 are Latin-1. Files are written as UTF-16LE, so any
// text, lone surrogates included, comes back from the file unchanged.
TEST_F(RegistryTest, Utf8FilesReadAsTheCodecsWtf8Latin1PolicyAndAnyTextSurvivesTheFile) {
  const auto& cases = tv::testing::Utf8HardCases();
  std::string file = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Bytes]\r\n";
  // The cases go between the quotes without escaping. A case with a quote, a backslash or a line
  // break would change the syntax of its line instead of testing the decoding, so the shared list
  // must be free of them for this test to hold.
  for (std::size_t i = 0; i < cases.size(); ++i) file += "\"v" + std::to_string(i) + "\"=\"" + cases[i] + "\"\r\n";
  WriteFile(UserFile(), file);
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Bytes", 0, KEY_READ, &k));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    const std::u16string name = u"v" + tv::FromUtf8(std::to_string(i));
    // The expected text comes from the codec itself, so this checks that the parser applies that
    // policy, not what the policy yields. A terminator is added because quoted text in a file is
    // stored as REG_SZ with one.
    std::u16string want = tv::FromUtf8(cases[i], tv::UtfPolicy::kWtf8Latin1);
    want.push_back(0);
    char16_t buf[64] = {};
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size));
    EXPECT_EQ(DWORD(REG_SZ), type);
    EXPECT_EQ(want, std::u16string(buf, size / 2));
  }
  RegCloseKey(k);

  // This creation is the first change to the hand-written UTF-8 file, so the whole of it, hard
  // cases included, is written out again as UTF-16LE. The byte-order mark check further down
  // confirms the switch.
  k = Create(HKEY_CURRENT_USER, u"Software\\Units");
  const auto& texts = tv::testing::Utf16HardCases();
  // The size leaves out the terminator, so these values hold just their own units. The comparison
  // after the reload is by length and not by terminator, which means an added or lost unit would
  // fail it.
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, (u"t" + tv::FromUtf8(std::to_string(i))).c_str(), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(texts[i].data()), DWORD(texts[i].size() * 2)));
  RegCloseKey(k);
  EXPECT_NE("<no BOM>", FileText(UserFile()));
  Reload(UserFile());
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Units", 0, KEY_READ, &k));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    char16_t buf[64] = {};
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, (u"t" + tv::FromUtf8(std::to_string(i))).c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(buf), &size));
    EXPECT_EQ(texts[i], std::u16string(buf, size / 2)) << i;
  }
  RegCloseKey(k);
}

TEST_F(RegistryTest, QueryAnswersSizesAndMissingThings) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Query");
  SetString(k, u"Text", u"hello");
  DWORD type = 0, size = 0;
  // A null buffer asks only for the size and type: 12 bytes for "hello" with its terminator. The
  // same 12 comes back with ERROR_MORE_DATA below, so a caller can allocate and try again after
  // either answer.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"Text", nullptr, &type, nullptr, &size));
  EXPECT_EQ(12u, size);
  EXPECT_EQ(DWORD(REG_SZ), type);
  BYTE small[4] = {7, 7, 7, 7};
  size = sizeof small;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(k, u"Text", nullptr, &type, small, &size));
  EXPECT_EQ(12u, size);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(k, u"Text", nullptr, &type, small, nullptr));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, u"Missing", nullptr, &type, nullptr, &size));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &size));  // default not set
  RegCloseKey(k);
  // The handle starts as a junk value to prove that a failed open sets it to null, so a caller
  // that ignores the status does not go on with a stale handle.
  HKEY none = reinterpret_cast<HKEY>(0x1234);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nope", 0, KEY_READ, &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(0x1234)));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExW(reinterpret_cast<HKEY>(0x1234), u"x", nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Rights");
  RegCloseKey(k);
  // Rights belong to the handle and not to the key: the same key is opened first for reading and
  // then for writing, and each handle is refused what the other may do. Creating a subkey counts
  // as a write, even though the new key itself is asked for with KEY_READ.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rights", 0, KEY_READ, &k));
  const BYTE one[4] = {1};
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(k, u"v", 0, REG_DWORD, one, 4));
  HKEY sub = nullptr;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(k, u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr));
  RegCloseKey(k);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rights", 0, KEY_WRITE, &k));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"v", 0, REG_DWORD, one, 4));
  DWORD size = 4;
  // KEY_WRITE does not include the right to query, so even asking for the size alone is denied.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &size));
  RegCloseKey(k);
}

TEST_F(RegistryTest, EnumerationOrderAndBufferRules) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Enum");
  // The names are created out of order and in mixed case, so that creation order, plain code unit
  // order (Alpha, DELTA, beta, gamma) and order without regard to case (Alpha, beta, DELTA, gamma)
  // all differ.
  for (const char16_t* n : {u"beta", u"Alpha", u"gamma", u"DELTA"}) RegCloseKey(Create(k, n));
  SetString(k, u"zeta", u"1");
  SetString(k, u"Eta", u"22");
  SetString(k, u"theta", u"333");

  std::vector<std::u16string> keys;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16];
    DWORD len = 16;
    LSTATUS r = RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    // The ASSERT also ends the loop: a status other than success or ERROR_NO_MORE_ITEMS would
    // otherwise repeat for ever, as the index alone never stops it.
    ASSERT_EQ(ERROR_SUCCESS, r);
    keys.push_back(name);
  }
  EXPECT_EQ((std::vector<std::u16string>{u"Alpha", u"beta", u"DELTA", u"gamma"}), keys);

  std::vector<std::u16string> values;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16];
    DWORD len = 16, type = 0, size = 0;
    LSTATUS r = RegEnumValueW(k, i, name, &len, nullptr, &type, nullptr, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, r);
    values.push_back(name);
  }
  // Values, unlike subkeys, are listed in the order they were first set. Sorted by name they would
  // begin with Eta.
  EXPECT_EQ((std::vector<std::u16string>{u"zeta", u"Eta", u"theta"}), values);

  WCHAR tiny[5];
  DWORD len = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(k, 0, tiny, &len, nullptr, nullptr, nullptr, nullptr));
  len = 5;  // "theta" as well
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k, 2, tiny, &len, nullptr, nullptr, nullptr, nullptr));
  BYTE data[2];
  WCHAR name[16];
  DWORD size = sizeof data, type = 0;
  len = 16;
  // Here the name fits and only the data does not. The call still reports the full size, (3 + 1) *
  // 2 = 8 bytes for "333", and the type.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(k, 2, name, &len, nullptr, &type, data, &size));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(DWORD(REG_SZ), type);

  DWORD subkeys = 0, maxSub = 0, count = 0, maxName = 0, maxData = 0;
  // The two name maxima are in characters without a terminator, 5 for "Alpha" and 5 for "theta",
  // so a caller must add one before allocating. The data maximum is in bytes and includes the
  // terminator of "333".
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &count, &maxName,
                                            &maxData, nullptr, nullptr));
  EXPECT_EQ(4u, subkeys);
  EXPECT_EQ(5u, maxSub);
  EXPECT_EQ(3u, count);
  EXPECT_EQ(5u, maxName);
  EXPECT_EQ(8u, maxData);
  RegCloseKey(k);
}

TEST_F(RegistryTest, DeleteRules) {
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Del\\Child\\Grandchild");
  SetString(k, u"v", u"x");
  HKEY parent = Create(HKEY_CURRENT_USER, u"Software\\Del");
  SetString(parent, u"keep", u"1");

  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(parent, u"Child"));  // has a subkey
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(parent, u"Nope"));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(parent, nullptr));
  // A path of several parts deletes only its last key, so Child itself stays. The handle k is
  // still open on the deleted grandchild, which sets up the check that follows.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(parent, u"CHILD\\grandchild"));
  // The handle of a deleted key reports it.
  DWORD size = 0;
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &size));
  RegCloseKey(k);

  RegCloseKey(Create(parent, u"Child\\A\\B"));
  // Unlike RegDeleteKeyW, this removes the key with everything below it, and Child itself goes
  // too. A second call therefore finds nothing.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(parent, u"Child"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(parent, u"Child", 0, KEY_READ, &k));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(parent, u"Child"));

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(parent, u"nope"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(parent, u"KEEP"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(parent, u"keep"));

  RegCloseKey(Create(parent, u"One"));
  SetString(parent, u"again", u"2");
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(parent, nullptr));  // empties the key itself
  DWORD subkeys = 9, values = 9;
  // The query through the same handle has to succeed: with a null subkey name the contents go, but
  // the key stays and its handle is not marked as deleted. The counts start at 9 so that zero must
  // come from the call.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                            nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, subkeys);
  EXPECT_EQ(0u, values);
  RegCloseKey(parent);
  // An empty name means the key of the handle itself, here a predefined root, which must not be
  // deletable.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u""));
}

TEST_F(RegistryTest, SeamsMakeCallsFail) {
  tv::seams::registry().openKey = [](HKEY, LPCWSTR, REGSAM) -> LSTATUS { return ERROR_ACCESS_DENIED; };
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &k));
  // The open hook is cleared before the write failure is set, so that the second half is decided
  // by failWrites alone.
  tv::seams::ResetRegistry();
  tv::seams::registry().failWrites = ERROR_CANTWRITE;
  EXPECT_EQ(ERROR_CANTWRITE, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &k, nullptr));
  EXPECT_FALSE(fs::exists(UserFile()));
}

// A change made by another process is seen at once, and changes from several processes at the
// same time are all kept.
TEST_F(RegistryTest, SeveralProcessesWriteWithoutLosingAnything) {
  // The parent key is made before any child starts, because the children only open it and do not
  // create it.
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Shared");
  RegCloseKey(k);
  constexpr int kProcesses = 8, kValues = 40;
  std::vector<std::unique_ptr<tv::test::ForkedChild>> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The child reports through its exit status, since a failed expectation in a forked process
    // would not reach the parent's test result. At most two failures are counted per round, 80 in
    // all, which fits an exit status without wrapping to zero. The index p is captured by value so
    // each child keeps its own.
    children.push_back(std::make_unique<tv::test::ForkedChild>([p] {
      int failures = 0;
      for (int v = 0; v < kValues; ++v) {
        std::u16string sub = u"Software\\Shared\\P" + tv::FromUtf8(std::to_string(p));
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0) {
          ++failures;
          continue;
        }
        // The number identifies its writer and round: process 3, round 7 stores 3007. As kValues
        // is below 1000, no two writes share a number, so a value that ended up under the wrong
        // name is detected.
        DWORD d = DWORD(p * 1000 + v);
        std::u16string name = u"v" + tv::FromUtf8(std::to_string(v));
        if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4) != 0) ++failures;
        HKEY shared = nullptr;
        // Each round changes two keys, one private to the process and one shared by all. The
        // shared one shows updates lost between processes, as every writer adds to the same list.
        // The open is not checked here: if it fails, the write through the null handle fails and
        // is counted.
        RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_SET_VALUE, &shared);
        std::u16string sname = u"p" + tv::FromUtf8(std::to_string(p)) + u"v" + tv::FromUtf8(std::to_string(v));
        if (RegSetValueExW(shared, sname.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4) != 0) ++failures;
        RegCloseKey(shared);
        RegCloseKey(key);
      }
      return failures;
    }));
    ASSERT_TRUE(children.back()->Started());
  }
  // All children must end before the counts are read. The parent then has to see their work
  // although it used this hive itself before they started.
  for (auto& child : children) EXPECT_EQ(0, child->Wait());
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ, &k));
  DWORD subkeys = 0, values = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                            nullptr, nullptr, nullptr));
  EXPECT_EQ(DWORD(kProcesses), subkeys);
  // 8 processes with 40 values each leave 320 under the shared key. A process that wrote back an
  // outdated copy of the file would make this smaller.
  EXPECT_EQ(DWORD(kProcesses * kValues), values);
  RegCloseKey(k);
  for (int p = 0; p < kProcesses; ++p) {
    std::u16string sub = u"Software\\Shared\\P" + tv::FromUtf8(std::to_string(p));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_READ, &k));
    for (int v = 0; v < kValues; ++v) {
      std::u16string name = u"v" + tv::FromUtf8(std::to_string(v));
      DWORD d = 0, size = 4;
      ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&d), &size));
      EXPECT_EQ(DWORD(p * 1000 + v), d);
    }
    RegCloseKey(k);
  }
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(std::string::npos, e.path().string().find(".tmp"));
}

TEST_F(RegistryTest, FolderFollowsTheEnvironment) {
  const tv::test::SavedEnv saved{"HOME", "XDG_DATA_HOME"};
  // The fixture's folder has to be taken out of the environment first, or the calls would keep
  // using it and the fallbacks would not be reached. HOME and XDG_DATA_HOME point inside the
  // scratch folder, so the user's real registry is not touched.
  unsetenv("TRELVANE_REGISTRY_DIR");
  std::string home = dir_ + "/home", data = dir_ + "/data";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Where"));
  EXPECT_TRUE(fs::exists(data + "/trelvane/registry/user.reg"));
  unsetenv("XDG_DATA_HOME");
  // The same process now has to write elsewhere, which shows that the folder is worked out again
  // after the environment changes and not fixed at first use.
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Where"));
  EXPECT_TRUE(fs::exists(home + "/.local/share/trelvane/registry/user.reg"));
  // A relative XDG_DATA_HOME is not a base folder: it is ignored, as if it were not set.
  fs::remove_all(home);
  // The path would be made in the current working directory, outside the scratch folder. The
  // process id keeps parallel runs apart, and the removal at the end clears it away if the check
  // fails.
  const std::string relative = "tv-relative-data-" + std::to_string(::getpid());
  setenv("XDG_DATA_HOME", relative.c_str(), 1);
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Where"));
  EXPECT_TRUE(fs::exists(home + "/.local/share/trelvane/registry/user.reg"));
  EXPECT_FALSE(fs::exists(relative));
  fs::remove_all(relative);
}

// A file with lines the registry does not understand is read as far as it goes, and never
// written back: a change fails with ERROR_BADDB and every byte of the file stays.
TEST_F(RegistryTest, FileWithLinesItCannotReadIsNeverRewritten) {
  struct Case {
    const char* what;
    bool machine;
    std::string bytes;  // the whole file
  };
  // Each user case begins with this sound section, so the test can tell "read as far as it goes"
  // from "not read at all": Good must be readable whatever follows it.
  const std::u16string head = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kept]\r\n\"Good\"=\"yes\"\r\n";
  auto user = [&](const std::u16string& rest) { return Utf16File(head + rest); };
  // Some entries are harmless to a reader but not to a rewrite: a comment has no place in the key
  // tree, so it would vanish. The binary case passes its length, 20, because it contains null
  // bytes, and its literal is split after \x7f because the E that follows would be taken as
  // another hex digit. The cut UTF-16 case is a sound file with one extra byte.
  const std::vector<Case> cases = {
      {"a key line without its closing bracket", false, user(u"[HKEY_CURRENT_USER\\Software\\Open\r\n\"a\"=\"b\"\r\n")},
      {"a dword that is not hexadecimal", false, user(u"\"Num\"=dword:zzzz\r\n")},
      {"a dword of more than 32 bits", false, user(u"\"Num\"=dword:1000000000000000000\r\n")},
      {"a text without its closing quote", false, user(u"\"Open\"=\"no end\r\n")},
      {"a text running over two lines", false, user(u"\"Two\"=\"first line\r\nsecond line\"\r\n")},
      {"text after a value's closing quote", false, user(u"\"After\"=\"text\" more\r\n")},
      {"a key of the other hive", false, user(u"[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=\"y\"\r\n")},
      {"a deletion of the other hive's key", false, user(u"[-HKEY_LOCAL_MACHINE\\Software\\Other]\r\n")},
      {"a value line before any key", false,
       Utf16File(u"Windows Registry Editor Version 5.00\r\n\"Loose\"=\"v\"\r\n[HKEY_CURRENT_USER\\Software\\Kept]\r\n\"Good\"=\"yes\"\r\n")},
      {"a comment", false, user(u"; written by hand\r\n")},
      {"a hex list with a stray character", false, user(u"\"Bin\"=hex:01,0g\r\n")},
      {"a UTF-16 file cut in the middle of a character", false, user(u"\"Last\"=\"v\"\r\n") + "\x41"},
      {"a machine file of binary bytes", true, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0", 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = c.machine ? MachineFile() : UserFile();
    // Both files go, so that one case's damaged hive cannot influence the next case.
    fs::remove(MachineFile());
    fs::remove(UserFile());
    WriteFile(file, c.bytes);
    if (!c.machine) {
      EXPECT_EQ(u"yes", GetString(HKEY_CURRENT_USER, u"Software\\Kept", u"Good"));
    }
    HKEY root = c.machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_BADDB, RegCreateKeyExW(root, u"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
    if (!c.machine) {
      // Opening with full access succeeds, since asking for write rights is not yet a change. Only
      // the calls that would rewrite the file are refused.
      ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(root, u"Software\\Kept", 0, KEY_ALL_ACCESS, &k));
      const std::u16string text = u"changed";
      EXPECT_EQ(ERROR_BADDB, RegSetValueExW(k, u"Good", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                            DWORD((text.size() + 1) * 2)));
      EXPECT_EQ(ERROR_BADDB, RegDeleteValueW(k, u"Good"));
      RegCloseKey(k);
      // The refused change is not kept in this process either.
      EXPECT_EQ(u"yes", GetString(HKEY_CURRENT_USER, u"Software\\Kept", u"Good"));
    }
    std::ifstream in(file, std::ios::binary);
    // The comparison is of raw bytes and not of parsed text, so a rewrite that kept the meaning
    // but altered the layout would fail as well.
    EXPECT_EQ(c.bytes, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_EQ(std::string::npos, e.path().string().find(".tmp"));
    }
  }

  // A file written by hand that the registry reads whole (deletions, both roots of the machine
  // file, abbreviations, a continued hex list) takes changes as before.
  const std::u16string sound =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKLM\\Software\\Hand]\r\n@=\"d\"\r\n\"Bin\"=hex:01,02,\\\r\n  03\r\n\"Gone\"=\"x\"\r\n\"Gone\"=-\r\n"
      u"[HKEY_CLASSES_ROOT\\.msg]\r\n@=\"MsgFile\"\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\Hand\\Removed]\r\n[-HKEY_LOCAL_MACHINE\\Software\\Hand\\Removed]\r\n";
  fs::remove(UserFile());
  WriteFile(MachineFile(), Utf16File(sound));
  // Adding a key makes the registry rewrite the file, so success here shows it was accepted whole.
  // The reads below then check that the abbreviated root and the classes section kept their values
  // through that rewrite.
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"Software\\Hand\\Added");
  RegCloseKey(k);
  EXPECT_EQ(u"MsgFile", GetString(HKEY_CLASSES_ROOT, u".msg", u""));
  EXPECT_EQ(u"d", GetString(HKEY_LOCAL_MACHINE, u"Software\\Hand", u""));
  EXPECT_NE(std::string::npos, FileText(MachineFile()).find("[HKEY_LOCAL_MACHINE\\Software\\Hand\\Added]"));
}

// The temporary file of a change and the lock file are never reached through a link planted
// under a name they might have: the file the link points to stays as it was (or is never made).
TEST_F(RegistryTest, ChangesNeverWriteThroughAPlantedLink) {
  const std::string victim = dir_ + "/victim.txt";
  const std::string original = "not registry text\n";
  {
    std::ofstream out(victim, std::ios::binary);
    out << original;
  }
  // These are names that can be predicted from the process and thread ids. With a link at each of
  // them, a temporary file opened by such a name without care would empty or overwrite the victim.
  const std::string pid = std::to_string(::getpid()), tid = std::to_string(::gettid());
  for (const std::string& name : {UserFile() + "." + pid + "." + tid + ".tmp", UserFile() + ".tmp",
                                  UserFile() + "." + pid + ".tmp"})
    fs::create_symlink(victim, name);
  HKEY k = Create(HKEY_CURRENT_USER, u"Software\\Linked");
  SetString(k, u"Text", u"value");
  RegCloseKey(k);
  std::ifstream in(victim, std::ios::binary);
  EXPECT_EQ(original, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(u"value", GetString(HKEY_CURRENT_USER, u"Software\\Linked", u"Text"));
  // A rename of a link would leave the victim unharmed yet put the link in the hive's place; this
  // rules that out.
  EXPECT_FALSE(fs::is_symlink(UserFile()));
  // The new file is its owner's alone; a file that existed keeps its permission bits.
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(UserFile()).permissions());
  fs::permissions(UserFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The reload swaps in a new file with default bits, so the group bit is set once more
  // afterwards. The next change then starts from a file with known permissions that must be kept
  // although its content is replaced.
  Reload(UserFile());
  fs::permissions(UserFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  k = Create(HKEY_CURRENT_USER, u"Software\\Linked2");
  RegCloseKey(k);
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, fs::status(UserFile()).permissions());

  // A lock file that is a link: the change fails, and nothing is made where the link points.
  const std::string target = dir_ + "/made-through-link";
  // The link points to a file that does not exist. Opening the lock through it with permission to
  // create would make that file, and this is what the last check looks for.
  fs::create_symlink(target, MachineFile() + ".lock");
  EXPECT_NE(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                           nullptr));
  EXPECT_FALSE(fs::exists(target));
}

// A hive file that is no regular file (a FIFO at its path) is unreadable: reads and changes
// under that root fail at once instead of waiting for a writer of the FIFO, the FIFO stays as it
// is, and the other root works as ever. The calls run in a child that an alarm ends, so a call
// that waits fails the test instead of holding it.
TEST_F(RegistryTest, AHiveThatIsNoRegularFileIsRefusedWithoutWaiting) {
  for (const bool machine : {true, false}) {
    SCOPED_TRACE(machine ? "machine.reg" : "user.reg");
    fs::remove(MachineFile());
    fs::remove(UserFile());
    const std::string fifo = machine ? MachineFile() : UserFile();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const HKEY planted = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const HKEY other = machine ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    // The captures by reference hold because the parent waits in the same scope. The child returns
    // a bit mask, so one status tells which steps went wrong: 5, for example, means that the read
    // succeeded and the other root failed.
    tv::test::ForkedChild child([&] {
      ::alarm(10);
      int code = 0;
      HKEY k = nullptr;
      if (RegOpenKeyExW(planted, u"Software", 0, KEY_READ, &k) == ERROR_SUCCESS) code |= 1;
      if (RegCreateKeyExW(planted, u"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
          ERROR_SUCCESS)
        code |= 2;
      if (RegCreateKeyExW(other, u"Software\\Fine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
          ERROR_SUCCESS)
        code |= 4;
      else
        RegCloseKey(k);
      return code;
    });
    ASSERT_TRUE(child.Started());
    const int status = child.Wait();
    // A child ended by the alarm reports 128 plus the signal number. It is told apart first,
    // because that value is no bit mask and would be misread by the message below.
    ASSERT_NE(128 + SIGALRM, status) << "the child waited until the alarm ended it";
    EXPECT_EQ(0, status) << "1: read under the FIFO's root, 2: change there, 4: other root failed";
    struct stat st;
    // lstat looks at the path without opening it. Opening the FIFO to inspect it could block the
    // test in the very way it guards against.
    ASSERT_EQ(0, ::lstat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

}  // namespace

