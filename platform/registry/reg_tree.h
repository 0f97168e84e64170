// The registry's in-memory tree and its text form.
//
// A Key holds its values in the order they were first set and its subkeys sorted by their
// case-folded names, which is the order Windows enumerates them in. Names compare without regard
// to case (Unicode simple upper-case folding for the common alphabets) and keep the case they
// were created with.
//
// The text form is the registry editor's export format, version 5: UTF-16LE with a byte-order
// mark, CRLF line ends, the header line "Windows Registry Editor Version 5.00", then one section
// per key, "[HKEY_LOCAL_MACHINE\path]", followed by its values:
//   @="text"                  default value, REG_SZ (backslash and quote escaped)
//   "name"=dword:0000002a     REG_DWORD
//   "name"=hex:01,02          REG_BINARY
//   "name"=hex(2):41,00,00,00 REG_EXPAND_SZ; hex(7) REG_MULTI_SZ, hex(b) REG_QWORD, hex(0) REG_NONE,
//                             hex(N) any other type; long lists continue after ",\" on the next
//                             line, indented by two blanks.
// A REG_SZ whose bytes are not one terminated text without line breaks is written as hex(1) so
// that its bytes survive exactly. Reading also accepts UTF-8 files and "REGEDIT4" files, deletion
// lines ("[-key]", "name"=-) and the abbreviations HKLM, HKCU and HKCR.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tv/registry.h"

namespace tv::reg {

char16_t FoldChar(char16_t c);
int CompareNames(std::u16string_view a, std::u16string_view b);  // case-insensitive order
inline bool SameName(std::u16string_view a, std::u16string_view b) { return CompareNames(a, b) == 0; }

struct Value {
  std::u16string name;  // "" is the default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::u16string name;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Key>> subkeys;

  Key* FindSub(std::u16string_view n) const;
  Key* AddSub(std::u16string_view n);  // existing or new
  bool RemoveSub(std::u16string_view n);
  Value* FindValue(std::u16string_view n);
  Value& SetValue(std::u16string_view n, DWORD type, const BYTE* data, std::size_t size);
  bool RemoveValue(std::u16string_view n);
};

// Which file a tree belongs to: the machine file holds HKEY_LOCAL_MACHINE (and the classes
// view), the user file HKEY_CURRENT_USER.
enum class Hive { Machine = 0, User = 1 };

// Serialises the tree whose root is the hive's root key; the result is the file's bytes.
// expectedBytes (the size of the file last read, say) sizes the buffer up front.
std::string Serialize(const Key& root, Hive hive, std::size_t expectedBytes = 0);
// What a parse made of a file: whether every line was understood, and the first line that was
// not (1-based). A file parsed whole is one that Serialize can write back without losing anything
// its writer put there but the form (encoding, order, line breaks, deletion lines applied).
struct ParseReport {
  bool whole = true;
  std::size_t firstBadLine = 0;
};

// Parses a file's bytes into root (which should be empty). Lines that cannot be understood (a
// section header without its ']', a value whose data does not read, a text left open, a section
// of another hive, a comment, values outside any section, stray text) are skipped and reported:
// the caller must not write such a file back, or the skipped lines would be lost.
ParseReport Parse(std::string_view bytes, Key& root, Hive hive);

}  // namespace tv::reg
