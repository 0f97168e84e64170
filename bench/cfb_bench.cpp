// Benchmarks of the compound-file engine, each a ratio against its goal (medians of several
// rounds taken in one run):
//   open+name   open a builder-made message with one attachment and answer the attachment's
//               name (OpenIMsgOnIStg, attachment table, OpenAttach, GetProps of the file name):
//               100 MiB attachment against 1 KiB attachment, goal <= 2
//   read510     read a 100 MiB stream through IStream::Read in 510-byte calls, against read()
//               of the same file in one call, goal <= 3
//   save        replace the subject of a message (CreateStream with STGM_CREATE, Commit) with 1,
//               100 and 1,000 attachments and with one 100 MiB attachment: bytes written per save
//               (goal <= 16 KiB), file growth of the first save and of nine more saves (goal: a
//               few sectors)
//   open1000    open (StgOpenStorage) the 1,000-attachment message and find one stream by name
//
//   cfb_bench [--quick] [--json FILE]    (--quick: 16 MiB instead of 100 MiB, fewer rounds)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"
#include "tv/owners.h"
#include "tv/seams/storage.h"
#include "tv/utf.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kRWX = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_DENY_WRITE;

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

template <class F>
double Median(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    double a = Now();
    f();
    t.push_back(Now() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Bytes this process has read from files so far (/proc/self/io rchar; -1 when not known).
long long BytesRead() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return -1;
  char key[64];
  long long v = -1, x;
  while (std::fscanf(f, "%63s %lld", key, &x) == 2)
    if (!std::strcmp(key, "rchar:")) v = x;
  std::fclose(f);
  return v;
}

std::uint64_t FileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (std::uint64_t)st.st_size : 0;
}

std::string MakeMessage(const std::string& path, unsigned attachments, std::size_t dataBytes) {
  tv::test::MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"Quarterly figures").Unicode(PR_BODY_W, tv::test::MakeText(3000));
  m.AddRecipient(0).props.Unicode(PR_DISPLAY_NAME_W, u"Ada Lovelace");
  for (unsigned i = 0; i < attachments; ++i) {
    auto& a = m.AddAttachment(i);
    a.props.Unicode(PR_ATTACH_LONG_FILENAME_W, tv::FromUtf8("file" + std::to_string(i) + ".txt")).Long(PR_ATTACH_METHOD, 1);
    a.props.Binary(PR_ATTACH_DATA_BIN, std::vector<std::uint8_t>(dataBytes ? dataBytes : 300 + (i % 7) * 700, (std::uint8_t)i));
  }
  if (FAILED(tv::test::WriteMsgFile(path, m))) std::fprintf(stderr, "could not write %s\n", path.c_str());
  return path;
}

// Opens the message and answers the name of each attachment, as the plug-in does for ATTACHMENTS.
bool AnswerNames(const std::string& path) {
  std::u16string w = tv::FromUtf8(path);
  tv::ComPtr<IStorage> stg;
  if (FAILED(StgOpenStorage(w.c_str(), nullptr, kRead, nullptr, 0, stg.put()))) return false;
  tv::ComPtr<IMessage> msg;
  bool ok = SUCCEEDED(OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                     nullptr, stg.get(), nullptr, 0, 0, msg.put()));
  tv::ComPtr<IMAPITable> t;
  if (ok && SUCCEEDED(msg->GetAttachmentTable(0, t.put()))) {
    tv::UniqueRowSet rows;
    if (SUCCEEDED(HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put()))) {
      for (ULONG i = 0; i < rows->cRows; ++i) {
        tv::ComPtr<IAttach> a;
        if (FAILED(msg->OpenAttach(rows->aRow[i].lpProps[0].Value.ul, nullptr, 0, a.put()))) continue;
        SizedSPropTagArray(1, tags) = {1, {PR_ATTACH_LONG_FILENAME_W}};
        tv::UniqueMapiBuffer<SPropValue> v;
        ULONG n = 0;
        if (FAILED(a->GetProps((LPSPropTagArray)&tags, 0, &n, v.put()))) ok = false;
      }
    }
  }
  return ok;
}

struct SaveFigures {
  double bytesPerSave = 0, firstGrowth = 0, laterGrowth = 0, seconds = 0;
};

SaveFigures Saves(const std::string& original, const std::string& work, int saves) {
  fs::copy_file(original, work, fs::copy_options::overwrite_existing);
  std::u16string w = tv::FromUtf8(work);
  SaveFigures f;
  std::uint64_t size0 = FileSize(work), size1 = 0, total = 0;
  std::vector<double> times;
  for (int i = 0; i < saves; ++i) {
    double a = Now();
    tv::seams::ResetStorage();
    tv::ComPtr<IStorage> root;
    if (FAILED(StgOpenStorage(w.c_str(), nullptr, kRWX, nullptr, 0, root.put()))) break;
    tv::ComPtr<IStream> s;
    if (SUCCEEDED(root->CreateStream(u"__substg1.0_0037001F", STGM_CREATE | kRWX, 0, 0, s.put()))) {
      std::u16string subject = u"Subject of save " + tv::FromUtf8(std::to_string(i));
      s->Write(subject.data(), (ULONG)(subject.size() * 2), nullptr);
    }
    s.reset();
    root->Commit(STGC_DEFAULT);
    root.reset();
    total += tv::seams::storage().bytesWritten;
    times.push_back(Now() - a);
    if (i == 0) size1 = FileSize(work);
  }
  tv::seams::ResetStorage();
  std::sort(times.begin(), times.end());
  f.bytesPerSave = (double)total / saves;
  f.firstGrowth = (double)size1 - (double)size0;
  f.laterGrowth = (double)FileSize(work) - (double)size1;
  f.seconds = times.empty() ? 0 : times[times.size() / 2];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string json;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) quick = true;
    else if (!std::strcmp(argv[i], "--json") && i + 1 < argc) json = argv[++i];
  }
  const std::size_t big = quick ? (16u << 20) : (100u << 20);
  const int rounds = quick ? 5 : 9;
  const tv::test::TempDir dir("tv_cfb_bench");
  auto at = [&](const std::string& n) { return dir.path(n); };
  std::string out;
  auto report = [&](const char* name, double value, const char* unit, double goal, bool lowerIsBetter = true) {
    bool met = lowerIsBetter ? value <= goal : value >= goal;
    std::printf("%-44s %14.3f %-6s goal <= %-10g %s\n", name, value, unit, goal, met ? "met" : "NOT MET");
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s\"%s\": {\"value\": %.6g, \"unit\": \"%s\", \"goal\": %g, \"met\": %s}", out.empty() ? "" : ", ",
                  name, value, unit, goal, met ? "true" : "false");
    out += buf;
  };

  // open + name
  std::string small = MakeMessage(at("one_1k.msg"), 1, 1024);
  std::string large = MakeMessage(at("one_big.msg"), 1, big);
  AnswerNames(small), AnswerNames(large);  // warm the page cache
  double tSmall = Median(rounds * 5, [&] { AnswerNames(small); });
  double tLarge = Median(rounds * 5, [&] { AnswerNames(large); });
  long long r0 = BytesRead();
  AnswerNames(small);
  long long r1 = BytesRead();
  AnswerNames(large);
  long long r2 = BytesRead();
  std::printf("open+name: 1 KiB attachment %.1f us (%lld bytes read), %zu MiB attachment %.1f us (%lld bytes read)\n",
              tSmall * 1e6, r1 - r0, big >> 20, tLarge * 1e6, r2 - r1);
  report("open+name ratio (big / 1 KiB attachment)", tLarge / tSmall, "x", 2);

  // read in 510-byte calls against read() in one call
  {
    std::string path = at("big_stream.cfb");
    std::u16string w = tv::FromUtf8(path);
    {
      tv::ComPtr<IStorage> root;
      StgCreateDocfile(w.c_str(), kRWX | STGM_CREATE, 0, root.put());
      tv::ComPtr<IStream> s;
      root->CreateStream(u"data", kRWX, 0, 0, s.put());
      std::vector<char> chunk(1 << 20, 'd');
      for (std::size_t done = 0; done < big; done += chunk.size()) s->Write(chunk.data(), (ULONG)chunk.size(), nullptr);
    }  // the stream, then the storage, whose release writes the file
    std::vector<char> all(FileSize(path));
    auto readAll = [&] {
      int fd = ::open(path.c_str(), O_RDONLY);
      ssize_t n = ::read(fd, all.data(), all.size());
      (void)n;
      ::close(fd);
    };
    std::vector<char> buf(510);
    std::uint64_t got = 0;
    auto read510 = [&] {
      tv::ComPtr<IStorage> r;
      StgOpenStorage(w.c_str(), nullptr, kRead, nullptr, 0, r.put());
      tv::ComPtr<IStream> st;
      r->OpenStream(u"data", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, st.put());
      ULONG n = 0;
      got = 0;
      do {
        st->Read(buf.data(), (ULONG)buf.size(), &n);
        got += n;
      } while (n == buf.size());
      st.reset();  // the stream goes before its storage
    };
    readAll();
    read510();
    double tRead = Median(rounds, readAll);
    double t510 = Median(rounds, read510);
    std::printf("read: read() of %zu MiB in one call %.1f ms, IStream::Read in 510-byte calls %.1f ms (%llu bytes)\n", big >> 20,
                tRead * 1e3, t510 * 1e3, (unsigned long long)got);
    report("read510 ratio (510-byte calls / one read())", t510 / tRead, "x", 3);
    fs::remove(path);
  }

  // one-property saves
  struct SaveCase {
    const char* name;
    unsigned attachments;
    std::size_t data;
  };
  const SaveCase cases[] = {{"1 attachment", 1, 0}, {"100 attachments", 100, 0}, {"1000 attachments", 1000, 0},
                            {"one big attachment", 1, big}};
  for (const auto& c : cases) {
    std::string original = c.data ? large : MakeMessage(at("m" + std::to_string(c.attachments) + ".msg"), c.attachments, 0);
    SaveFigures f = Saves(original, at("work.msg"), 10);
    std::printf("save, %s (%llu bytes): %.0f bytes written per save, first save grew the file %.0f bytes, nine more %.0f, %.2f ms\n",
                c.name, (unsigned long long)FileSize(original), f.bytesPerSave, f.firstGrowth, f.laterGrowth, f.seconds * 1e3);
    std::string n = std::string("save bytes, ") + c.name;
    report(n.c_str(), f.bytesPerSave, "bytes", 16384);
    n = std::string("save growth after the first, ") + c.name;
    report(n.c_str(), f.laterGrowth, "bytes", 8 * 512);
    if (c.attachments == 1000) {
      std::u16string w = tv::FromUtf8(original);
      double t = Median(rounds * 3, [&] {
        tv::ComPtr<IStorage> r;
        StgOpenStorage(w.c_str(), nullptr, kRead, nullptr, 0, r.put());
        tv::ComPtr<IStream> s;
        r->OpenStream(u"__substg1.0_0037001F", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
        s.reset();
      });
      std::printf("open1000: StgOpenStorage of the 1000-attachment message and one look-up %.1f us\n", t * 1e6);
    }
  }
  if (!json.empty()) {
    FILE* fp = std::fopen(json.c_str(), "w");
    if (fp) {
      std::fprintf(fp, "{%s}\n", out.c_str());
      std::fclose(fp);
    }
  }
  return 0;
}
