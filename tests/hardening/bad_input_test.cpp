// Hostile and damaged message files through the command-line host, as a user would meet them:
// every damaged or foreign compound file of the corpus, every corpus message cut short at a
// spread of offsets, and every corpus message with random bytes and words changed (seeded, so each
// case can be made again). Each `trelvane get` must answer S_OK with what could be read, or E_MSG_OPEN with
// exactly one log entry; it must never crash, take more than 2 seconds or need more than
// 256 MiB of address space, and it must leave the file as it was. Inputs that fail are kept in <build>/hardening-failures/.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "format.h"
#include "tv/bytes.h"
#include "harness.h"
#include "msgbuilder/msg_builder.h"
#include "tv/msg_format.h"

namespace hardening {
namespace {

constexpr uint64_t kAddressSpaceLimit = 256ull << 20;
// The work one input may cost is counted in the child's own processor time, so that a machine
// busy with other work does not turn a slow start into a failure; a child that does not finish
// within ten times that in wall-clock time hangs (it waits on something) and is killed.
constexpr int kTimeLimitMs = 2000;
constexpr int kHangLimitMs = 10 * kTimeLimitMs;
constexpr uint32_t kEOpen = 0x80040229;

struct Input {
  std::string label;           // what was done to which file, to reproduce it
  std::vector<uint8_t> bytes;  // the damaged file
};

unsigned Threads() { return std::max(2u, std::thread::hardware_concurrency()); }

// Runs `trelvane get --json` on one input in a folder of its own. Empty when the answer is one
// of the two acceptable ones, else what went wrong.
std::string CheckOne(const Input& input, const fs::path& work, bool* opened) {
  fs::create_directories(work);
  fs::path file = work / "input.msg";
  WriteBytes(file, input.bytes);
  ChildOptions o;
  o.argv = {ToolPath().string(), "get", "--json", file.string()};
  o.env = IsolatedEnv(work);
  o.timeoutMs = kHangLimitMs * SlowdownFactor();
  if (!SanitizedBuild()) o.addressSpaceLimit = kAddressSpaceLimit;
  ChildResult r = RunChild(o);

  std::string problem;
  // Reading never changes the file, damaged or not.
  const bool unchanged = ReadBytes(file) == input.bytes;
  if (!unchanged && r.started && !r.timedOut && r.signal == 0) {
    problem = "the file was changed by a read";
  } else if (!r.started || r.timedOut || r.signal != 0 || (r.exitCode != 0 && r.exitCode != 1)) {
    problem = r.Describe();
  } else if (r.cpuSeconds * 1000 > kTimeLimitMs * SlowdownFactor()) {
    problem = "used " + std::to_string(r.cpuSeconds) + " s of processor time";
  } else if (!SanitizedBuild() && r.maxRssKiB > static_cast<long>(kAddressSpaceLimit / 1024)) {
    problem = "used " + std::to_string(r.maxRssKiB / 1024) + " MiB";
  } else {
    // The JSON answer carries "hresult": "0x%08X".
    const std::string field = "\"hresult\": \"0x";
    size_t at = r.out.find(field);
    std::string hex = at == std::string::npos ? "" : r.out.substr(at + field.size(), 8);
    if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      problem = "no hresult in the output: " + r.out.substr(0, 500) + r.err.substr(0, 500);
    } else {
      uint32_t hr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
      LogContents log = ReadLog(LogPathUnder(work));
      *opened = r.exitCode == 0;
      if (r.exitCode == 0 && hr != 0) {
        problem = "exit 0 with hresult 0x" + hex;
      } else if (r.exitCode == 1) {
        // A flip that leaves a compound file without its property stream: read, and said to
        // hold no message properties.
        const bool noMessage = hr == 0 && r.out.find("holds no message properties") != std::string::npos;
        // A message read whole but for a value it has and could not read (a damaged body): the
        // record says so and fails the file; only a failed read of the body's stream is logged.
        const bool unreadable = hr == 0 && r.out.find("found, but could not be read") != std::string::npos;
        if (noMessage) {
          if (!log.entries.empty()) problem = "a read without failure left log entries";
        } else if (unreadable) {
          for (const auto& e : log.entries)
            if (e.level != 4096) problem = "an unreadable body left a log entry of level " + std::to_string(e.level);
          if (log.damaged) problem = "an unreadable body left a damaged log";
        } else if (hr != kEOpen) {
          problem = "failed with 0x" + hex + " instead of E_MSG_OPEN: " + r.out.substr(0, 800);
        } else if (log.entries.size() != 1 || log.damaged) {
          problem = "E_MSG_OPEN with " + std::to_string(log.entries.size()) + " log entries" +
                    (log.damaged ? " and a damaged log" : "");
        }
      }
    }
  }
  if (!problem.empty()) {
    fs::path keep = fs::path(TV_BINARY_DIR) / "hardening-failures";
    fs::create_directories(keep);
    std::string name = input.label;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-'; }, '_');
    WriteBytes(keep / (name + ".msg"), input.bytes);
  }
  return problem;
}

// Checks the inputs on all cores and reports each failure with its label. Sanitizer builds,
// where every child costs many times more, check every `sanitizedStride`-th input only; the
// ordinary build checks them all.
void CheckAll(std::vector<Input> inputs, size_t sanitizedStride = 6) {
  if (SanitizedBuild() && sanitizedStride > 1) {
    std::vector<Input> sample;
    for (size_t i = 0; i < inputs.size(); i += sanitizedStride) sample.push_back(std::move(inputs[i]));
    inputs = std::move(sample);
  }
  ASSERT_FALSE(ToolPath().empty()) << "build/host/trelvane is missing";
  ASSERT_FALSE(ModulePath().empty()) << "build/module/Trelvane.so is missing";
  TempDir scratch;
  std::mutex lock;
  std::vector<std::string> failures;
  std::atomic<size_t> opened{0};
  ParallelFor(inputs.size(), Threads(), [&](size_t i) {
    bool ok = false;
    std::string problem = CheckOne(inputs[i], scratch / std::to_string(i), &ok);
    if (ok) ++opened;
    std::error_code ignored;
    fs::remove_all(scratch / std::to_string(i), ignored);
    if (!problem.empty()) {
      std::lock_guard<std::mutex> guard(lock);
      failures.push_back(inputs[i].label + ": " + problem);
    }
  });
  std::sort(failures.begin(), failures.end());
  for (const auto& f : failures) ADD_FAILURE() << f;
  testing::Test::RecordProperty("inputs", static_cast<int>(inputs.size()));
  std::printf("[ hardening ] %zu inputs: %zu opened (S_OK), %zu refused, %zu failures\n", inputs.size(), opened.load(),
              inputs.size() - opened.load() - failures.size(), failures.size());
}

std::string Relative(const fs::path& p) { return fs::relative(p, CorpusDir()).string(); }

// Offsets at which a message is cut: inside the header, at and around the first sector
// boundaries, and at fractions of the file.
std::vector<uint64_t> CutOffsets(uint64_t size) {
  std::set<uint64_t> cuts = {0, 1, 8, 76, 511, 512, 513, 1024, 1536, 2048, 4096, 4097,
                             size / 8, size / 4, size / 3, size / 2, 2 * size / 3, 3 * size / 4,
                             size - std::min<uint64_t>(size, 512), size - 1};
  std::vector<uint64_t> out;
  for (uint64_t c : cuts)
    if (c < size) out.push_back(c);
  return out;
}

TEST(BadInput, DamagedAndForeignCompoundFiles) {
  auto files = CorpusDamagedAndForeign();
  if (files.empty()) GTEST_SKIP() << "corpus folder absent";
  // The deliberately damaged ones must be among them.
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f.filename().string());
  EXPECT_TRUE(names.count("ReferencesInvalidSectors.mpp"));
  EXPECT_TRUE(names.count("ShortLastBlock.qwp"));
  EXPECT_TRUE(names.count("ShortLastBlock.wps"));
  std::vector<Input> inputs;
  for (const auto& f : files) inputs.push_back({Relative(f), ReadBytes(f)});
  CheckAll(inputs, 1);
}

// ---- hostile structures, aimed at the compound file's own fields ------------------------------------

// Field offsets of the header and of a directory entry, from the engine's own declarations.
#define H(field) offsetof(tv::cfb::format::Header, field)
#define E(field) offsetof(tv::cfb::format::DirectoryEntry, field)
constexpr size_t kEntry = sizeof(tv::cfb::format::DirectoryEntry);
// The name of every object's property stream, as a directory entry holds it.
const std::u16string kPropertyStream16 = tv::msg::format::Units<char16_t>(tv::msg::format::kPropertyStream).c_str();

// Reads and patches of little-endian fields; a patch that would run past the end is skipped.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return tv::bytes::Read32(b.data(), b.size(), at).value_or(0); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { tv::bytes::BasicWriter(b).Store32At(at, v); }
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { tv::bytes::BasicWriter(b).Store16At(at, v); }

// Where the structures of a version 3 file lie (512-byte sectors).
struct Layout {
  size_t fat = 0;  // file offset of the first FAT sector
  uint32_t dirSector = 0;
  size_t dir = 0;  // file offset of the first directory sector
};
Layout Locate(const std::vector<uint8_t>& b) {
  Layout l;
  l.fat = (static_cast<size_t>(Le32(b, H(difat))) + 1) * 512;
  l.dirSector = Le32(b, H(firstDirectorySector));
  l.dir = (static_cast<size_t>(l.dirSector) + 1) * 512;
  return l;
}

// File offsets of the directory entries with this name (entries lie 128 bytes apart in sectors).
std::vector<size_t> EntriesNamed(const std::vector<uint8_t>& b, const std::u16string& name) {
  std::vector<size_t> found;
  for (size_t at = 512; at + kEntry <= b.size(); at += kEntry) {
    std::u16string stored(name.size() + 1, u'\0');
    tv::bytes::LoadUnits16(b.data() + at, stored.size(), stored.data());
    if (stored.compare(0, name.size(), name) == 0 && stored.back() == 0) found.push_back(at);
  }
  return found;
}

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
};

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> table = {
      {"sector shift 7", [](auto& b, auto&) { Put16(b, H(sectorShift), 7); }},
      {"sector shift 16", [](auto& b, auto&) { Put16(b, H(sectorShift), 16); }},
      {"sector shift 12 in version 3", [](auto& b, auto&) { Put16(b, H(sectorShift), 12); }},
      {"mini sector shift 0", [](auto& b, auto&) { Put16(b, H(miniSectorShift), 0); }},
      {"mini sector shift 12", [](auto& b, auto&) { Put16(b, H(miniSectorShift), 12); }},
      {"no FAT sectors", [](auto& b, auto&) { Put32(b, H(fatSectorCount), 0); }},
      {"2^31-1 FAT sectors", [](auto& b, auto&) { Put32(b, H(fatSectorCount), 0x7FFFFFFF); }},
      {"directory at end of chain", [](auto& b, auto&) { Put32(b, H(firstDirectorySector), 0xFFFFFFFE); }},
      {"directory past the end", [](auto& b, auto&) { Put32(b, H(firstDirectorySector), 0x00FFFFF0); }},
      {"directory in the FAT sector", [](auto& b, auto&) { Put32(b, H(firstDirectorySector), Le32(b, H(difat))); }},
      {"mini stream cutoff 0", [](auto& b, auto&) { Put32(b, H(miniStreamCutoff), 0); }},
      {"mini stream cutoff 2^32-1", [](auto& b, auto&) { Put32(b, H(miniStreamCutoff), 0xFFFFFFFF); }},
      {"mini FAT in the directory", [](auto& b, auto& l) { Put32(b, H(firstMiniFatSector), l.dirSector); }},
      {"2^31 mini FAT sectors", [](auto& b, auto&) { Put32(b, H(miniFatSectorCount), 0x80000000u); }},
      {"DIFAT chain into the FAT sector", [](auto& b, auto&) { Put32(b, H(firstDifatSector), Le32(b, H(difat))), Put32(b, H(difatSectorCount), 1); }},
      {"2^31-1 DIFAT sectors", [](auto& b, auto&) { Put32(b, H(firstDifatSector), 0), Put32(b, H(difatSectorCount), 0x7FFFFFFF); }},
      {"first FAT sector free", [](auto& b, auto&) { Put32(b, H(difat), 0xFFFFFFFF); }},
      {"FAT sector is the header's neighbour twice", [](auto& b, auto&) { Put32(b, H(difat) + 4, Le32(b, H(difat))), Put32(b, H(fatSectorCount), 2); }},
      {"directory chain loops on itself", [](auto& b, auto& l) { Put32(b, l.fat + 4 * l.dirSector, l.dirSector); }},
      {"directory chain runs into the FAT", [](auto& b, auto& l) { Put32(b, l.fat + 4 * l.dirSector, Le32(b, H(difat))); }},
      {"every FAT entry points to sector 0",
       [](auto& b, auto& l) {
         for (size_t i = 0; i < 128; ++i) Put32(b, l.fat + 4 * i, 0);
       }},
      {"root is its own child", [](auto& b, auto& l) { Put32(b, l.dir + E(child), 0); }},
      {"first entry is its own left sibling", [](auto& b, auto& l) { Put32(b, l.dir + kEntry + E(leftSibling), 1); }},
      {"siblings point at each other",
       [](auto& b, auto& l) { Put32(b, l.dir + kEntry + E(rightSibling), 2), Put32(b, l.dir + 2 * kEntry + E(leftSibling), 1); }},
      {"child id past every entry", [](auto& b, auto& l) { Put32(b, l.dir + E(child), 0x00FFFFFF); }},
      {"root mini stream past the end", [](auto& b, auto& l) { Put32(b, l.dir + E(startSector), 0x00FFFFF0); }},
      {"root mini stream of 2^32-1 bytes", [](auto& b, auto& l) { Put32(b, l.dir + E(streamSize), 0xFFFFFFFF); }},
      {"streams of 4 GiB and more",
       [](auto& b, auto& l) {
         for (size_t e = 1; e < 12; ++e) Put32(b, l.dir + kEntry * e + E(streamSize) + 4, 1);
       }},
      {"streams of 2^32-1 bytes",
       [](auto& b, auto& l) {
         for (size_t e = 1; e < 12; ++e) Put32(b, l.dir + kEntry * e + E(streamSize), 0xFFFFFFFF);
       }},
      {"streams start in the header's neighbour",
       [](auto& b, auto& l) {
         for (size_t e = 1; e < 12; ++e) Put32(b, l.dir + kEntry * e + E(startSector), 0);
       }},
      {"entry names without terminator or with length 2^16-1",
       [](auto& b, auto& l) {
         for (size_t e = 0; e < 12; ++e) Put16(b, l.dir + kEntry * e + E(nameBytes), static_cast<uint16_t>(e % 2 ? 0xFFFF : 64));
       }},
      {"entry types out of range",
       [](auto& b, auto& l) {
         for (size_t e = 1; e < 12; ++e)
           if (l.dir + kEntry * e + E(type) < b.size()) b[l.dir + kEntry * e + E(type)] = static_cast<uint8_t>(7 + e);
       }},
      {"message property streams cut to 8 bytes",
       [](auto& b, auto&) {
         for (size_t at : EntriesNamed(b, kPropertyStream16)) Put32(b, at + E(streamSize), 8);
       }},
      {"message property streams of 2^31 bytes",
       [](auto& b, auto&) {
         for (size_t at : EntriesNamed(b, kPropertyStream16)) Put32(b, at + E(streamSize), 0x80000000u);
       }},
  };
  return table;
}

// Messages made by the project's own builder: one plain, one with attachments and recipients,
// one with a body past the mini-stream cutoff.
std::vector<std::pair<std::string, std::vector<uint8_t>>> BuiltMessages(const fs::path& dir) {
  std::vector<std::pair<std::string, tv::test::MessageSpec>> specs(3);
  specs[0].first = "plain";
  specs[0].second.props.Unicode(PR_SUBJECT_W, u"Plain").Unicode(PR_BODY_W, u"Body").Unicode(PR_SENDER_NAME_W, u"Ann");
  specs[1].first = "attachments";
  specs[1].second.props.Unicode(PR_SUBJECT_W, u"With attachments");
  specs[1].second.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt").Binary(PR_ATTACH_DATA_BIN, {1, 2});
  specs[1].second.AddAttachment(1).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"b.pdf");
  specs[1].second.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Bob");
  specs[2].first = "big body";
  specs[2].second.props.Unicode(PR_SUBJECT_W, u"Big").Unicode(PR_BODY_W, tv::test::MakeText(30000));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (auto& [name, msgSpec] : specs) {
    fs::path p = dir / (std::to_string(out.size()) + ".msg");
    if (tv::test::WriteMsgFile(p.string(), msgSpec) == S_OK) out.emplace_back(name, ReadBytes(p));
  }
  return out;
}

TEST(BadInput, HostileCompoundFileStructures) {
  TempDir dir;
  auto bases = BuiltMessages(dir.path());
  ASSERT_EQ(3u, bases.size());
  std::vector<Input> inputs;
  for (const auto& [name, bytes] : bases) {
    ASSERT_GE(bytes.size(), 1536u);
    Layout layout = Locate(bytes);
    for (const auto& d : Damages()) {
      std::vector<uint8_t> damaged = bytes;
      d.apply(damaged, layout);
      EXPECT_TRUE(damaged != bytes) << name << ": " << d.name << " changed nothing";
      inputs.push_back({name + ", " + d.name, std::move(damaged)});
    }
  }
  CheckAll(inputs, 1);
}

class TruncatedMessages : public testing::TestWithParam<int> {};

TEST_P(TruncatedMessages, AnswerWithoutCrashOrHang) {
  auto files = CorpusMessages();
  if (files.empty()) GTEST_SKIP() << "corpus folder absent";
  std::vector<Input> inputs;
  for (size_t i = static_cast<size_t>(GetParam()); i < files.size(); i += 4) {
    std::vector<uint8_t> whole = ReadBytes(files[i]);
    for (uint64_t cut : CutOffsets(whole.size()))
      inputs.push_back({Relative(files[i]) + "@cut" + std::to_string(cut),
                        std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut))});
  }
  CheckAll(inputs);
}
INSTANTIATE_TEST_SUITE_P(Shard, TruncatedMessages, testing::Range(0, 4));

class FlippedBytes : public testing::TestWithParam<int> {};

// Damages each message twelve times with different seeds. Even variants change 1 to 16 random
// bytes; odd ones overwrite 1 to 8 aligned 32-bit words with values that mean something to a
// compound file (free, end-of-chain, FAT and DIFAT sector markers, huge and negative sizes, sector
// numbers just past the end). Half the changes fall in the first 4 KiB, where the header, the first
// allocation and directory sectors usually lie.
TEST_P(FlippedBytes, AnswerWithoutCrashOrHang) {
  auto files = CorpusMessages();
  if (files.empty()) GTEST_SKIP() << "corpus folder absent";
  std::vector<Input> inputs;
  for (size_t i = static_cast<size_t>(GetParam()); i < files.size(); i += 4) {
    std::vector<uint8_t> whole = ReadBytes(files[i]);
    if (whole.size() < 8) continue;
    const uint32_t sectors = static_cast<uint32_t>(whole.size() / 512);
    const uint32_t words[] = {0,          0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFDu, 0xFFFFFFFCu, 0x7FFFFFFFu,
                              0x80000000u, 1,          sectors,     sectors + 1, static_cast<uint32_t>(whole.size()),
                              4096,       4095};
    for (uint32_t variant = 0; variant < 12; ++variant) {
      uint32_t seed = 0x7e1a0000u + static_cast<uint32_t>(i) * 16 + variant;
      std::mt19937 rng(seed);
      std::vector<uint8_t> bytes = whole;
      int changes = variant % 2 == 0 ? 1 + static_cast<int>(rng() % 16) : 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < changes; ++k) {
        size_t span = (k % 2 == 0) ? std::min<size_t>(bytes.size(), 4096) : bytes.size();
        if (variant % 2 == 0) {
          size_t at = rng() % span;
          bytes[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        } else {
          size_t at = (rng() % (span / 4)) * 4;
          uint32_t w = words[rng() % (sizeof words / sizeof words[0])];
          Put32(bytes, at, w);
        }
      }
      inputs.push_back({Relative(files[i]) + "@seed" + std::to_string(seed), std::move(bytes)});
    }
  }
  CheckAll(inputs);
}
INSTANTIATE_TEST_SUITE_P(Shard, FlippedBytes, testing::Range(0, 4));

}  // namespace
}  // namespace hardening
