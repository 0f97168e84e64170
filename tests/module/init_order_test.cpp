// The order in which Trelvane.so constructs its global objects: the error log object's
// initialiser runs before those of the module object, the application object and the loader.
// Read from the module file: the dynamic loader runs .init_array from first to last, and each
// entry is a relocated pointer to a translation unit's initialiser (its target in a RELA entry,
// or in the entry itself when the relocations are packed).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "files.h"

namespace {

template <class T>
T At(const std::string& file, size_t offset) {
  T v{};
  if (offset <= file.size() && sizeof(T) <= file.size() - offset) std::memcpy(&v, file.data() + offset, sizeof(T));
  return v;
}

// The names of the functions that .init_array points to, in order.
std::vector<std::string> InitialiserNames(const std::string& file) {
  std::vector<std::string> names;
  const auto eh = At<Elf64_Ehdr>(file, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  std::vector<Elf64_Shdr> sections;
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    sections.push_back(At<Elf64_Shdr>(file, eh.e_shoff + size_t(i) * sizeof(Elf64_Shdr)));
  const Elf64_Shdr* initArray = nullptr;
  for (const auto& s : sections)
    if (s.sh_type == SHT_INIT_ARRAY) initArray = &s;
  if (!initArray) return names;
  // Relocated entries: an R_X86_64_RELATIVE relocation at an entry's address gives its target;
  // packed relative relocations (DT_RELR) keep the target in the entry itself.
  std::vector<Elf64_Addr> targets(initArray->sh_size / sizeof(Elf64_Addr), 0);
  for (size_t i = 0; i < targets.size(); ++i)
    targets[i] = At<Elf64_Addr>(file, initArray->sh_offset + i * sizeof(Elf64_Addr));
  for (const auto& s : sections) {
    if (s.sh_type != SHT_RELA) continue;
    for (size_t off = 0; off + sizeof(Elf64_Rela) <= s.sh_size; off += sizeof(Elf64_Rela)) {
      const auto r = At<Elf64_Rela>(file, s.sh_offset + off);
      if (r.r_offset < initArray->sh_addr || r.r_offset >= initArray->sh_addr + initArray->sh_size) continue;
      if (ELF64_R_TYPE(r.r_info) == R_X86_64_RELATIVE)
        targets[(r.r_offset - initArray->sh_addr) / sizeof(Elf64_Addr)] = static_cast<Elf64_Addr>(r.r_addend);
    }
  }
  for (const auto& s : sections) {
    if (s.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr& strtab = sections.at(s.sh_link);
    for (Elf64_Addr target : targets) {
      std::string name = "?";
      for (size_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        const auto sym = At<Elf64_Sym>(file, s.sh_offset + off);
        if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value == target && target != 0) {
          name = file.c_str() + std::min<size_t>(strtab.sh_offset + sym.st_name, file.size() - 1);
          break;
        }
      }
      names.push_back(name);
    }
  }
  return names;
}

TEST(ModuleGlobals, ErrorLogIsConstructedBeforeTheModuleObjects) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "reads x86-64 relocations";
#endif
  const std::vector<std::string> names = InitialiserNames(tv::test::ReadFileBytes(TV_MODULE_FILE));
  ASSERT_FALSE(names.empty()) << "no .init_array or no symbol table";
  int errLog = -1, firstGlobal = -1;
  std::string all;
  for (size_t i = 0; i < names.size(); ++i) {
    all += names[i] + " ";
    if (names[i].find("err_log.cpp") != std::string::npos && errLog < 0) errLog = int(i);
    if (names[i].find("globals.cpp") != std::string::npos && firstGlobal < 0) firstGlobal = int(i);
  }
  ASSERT_GE(errLog, 0) << all;
  ASSERT_GE(firstGlobal, 0) << all;
  EXPECT_LT(errLog, firstGlobal) << all;
}

}  // namespace
