// Opening a message file: what the store holds afterwards, the attachment names, and every
// failure of the open with its log entry and its result.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "child.h"
#include "holding_child.h"
#include "fixture.h"
#include "plugin/msg_file.h"
#include "tv/seams/all.h"

namespace navtest {
namespace {

using Open = NavigatorTest;
using tv::test::MessageSpec;

// The function name expected in each log entry checked below. Allocator, message object and
// property failures are all logged under it, so the message text is what tells them apart.
const char16_t kFunction[] = u"CMsgFile::mhInitialize";

// A file can be opened again once a navigator's failed open is over: nothing kept it open.
void ExpectFileFree(const std::string& path) {
  // The open takes the file with STGM_SHARE_EXCLUSIVE, so a storage still held from before would
  // turn this S_OK into E_MSG_ACCESS. The failed navigator must be out of scope and its hooks
  // reset before this is called.
  Navigator again;
  EXPECT_EQ(S_OK, again.Open(path));
}

TEST_F(Open, FillsTheStoreInFetchOrderWithTheAttachmentNamesLast) {
  const std::string path = Write("m.msg", SampleMessage());
  Navigator nav;
  ASSERT_EQ(S_OK, nav.Open(path));
  EXPECT_TRUE(Log().empty());
  EXPECT_NE(nullptr, nav->Message());
  const TagFinder& store = nav->Store();
  // An ASSERT, since std::prev(store.end()) below needs a store that is not empty.
  ASSERT_GE(store.size(), 11u);
  EXPECT_EQ(TAG_ATTACHMENTS, std::prev(store.end())->m_value.ulPropTag);
  EXPECT_EQ(u"a.txt\r\nb.pdf", StoreText(*nav.get(), TAG_ATTACHMENTS));
  // Texts arrive as UTF-16 (the open asks with MAPI_UNICODE) and are found by their property id.
  _SPropValue_t subject;
  // The lookup ignores the type half of the tag, so finding the entry does not prove it is
  // Unicode. The type is checked separately on the next line.
  ASSERT_TRUE(store.GetProp(PR_SUBJECT_W, subject));
  EXPECT_EQ(PT_UNICODE, PROP_TYPE(subject.ulPropTag));
  EXPECT_EQ(u"Quarterly figures", StoreText(*nav.get(), PR_SUBJECT_W));
  // Loading must not count as changing: an entry that arrived marked as changed would contradict
  // the clean state checked after the loop.
  for (const Tag& entry : store) {
    EXPECT_FALSE(entry.m_changed);
    EXPECT_FALSE(entry.m_readOnly);
  }
  EXPECT_FALSE(nav->IsDirty());
}

// One message and the text its attachment names should give. build adds to a message that already
// has a subject, and expected is the whole joined text, separators included.
struct AttachmentCase {
  const char* name;
  std::function<void(MessageSpec&)> build;
  std::u16string expected;
};

class AttachmentNames : public NavigatorTest, public ::testing::WithParamInterface<AttachmentCase> {};

TEST_P(AttachmentNames, AreJoinedByCrLfInTableOrder) {
  MessageSpec m;
  m.props.Unicode(PR_SUBJECT_W, u"s");
  GetParam().build(m);
  const std::string path = Write("m.msg", m);
  Navigator nav;
  ASSERT_EQ(S_OK, nav.Open(path));
  // Both sides are turned into UTF-8 so that a mismatch prints as readable text.
  EXPECT_EQ(Narrow(GetParam().expected), Narrow(StoreText(*nav.get(), TAG_ATTACHMENTS)));
  EXPECT_TRUE(Log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachmentNames,
    ::testing::Values(
        AttachmentCase{"None", [](MessageSpec&) {}, u""},
        AttachmentCase{"TwoNames",
                       [](MessageSpec& m) {
                         // CR LF stands between names and not after the last: two names give one
                         // separator.
                         m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt");
                         m.AddAttachment(1).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"b.pdf");
                       },
                       u"a.txt\r\nb.pdf"},
        AttachmentCase{"UnnamedBetweenContributesNothing",
                       [](MessageSpec& m) {
                         m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt");
                         // This attachment has just the short name, which does not stand in for
                         // the long one. It adds neither text nor separator, so the result equals
                         // that of two attachments.
                         m.AddAttachment(1).props.Unicode(PR_ATTACH_FILENAME_W, u"SHORT.TXT");
                         m.AddAttachment(2).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"b.pdf");
                       },
                       u"a.txt\r\nb.pdf"},
        AttachmentCase{"NonTextNameGivesAnEmptyLine",
                       [](MessageSpec& m) {
                         m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt");
                         // 0x3707 is the property id of the long filename, here with an error in
                         // place of a text. The name counts as present but empty, so its separator
                         // stays: "a.txt", CR LF, nothing, CR LF, "b.pdf". Compare the case above,
                         // where the property is absent and no line appears.
                         m.AddAttachment(1).props.Error(PROP_TAG(PT_ERROR, 0x3707), MAPI_E_NOT_FOUND);
                         m.AddAttachment(2).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"b.pdf");
                       },
                       u"a.txt\r\n\r\nb.pdf"},
        AttachmentCase{"GapsInTheNumbers",
                       [](MessageSpec& m) {
                         m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"zero.doc");
                         // Attachment numbers need not be consecutive. With 0, 3 and 7, code that
                         // counted 0, 1, 2 instead of taking the numbers from the table would miss
                         // the last two names.
                         m.AddAttachment(3).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"three.doc");
                         m.AddAttachment(7).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"seven.doc");
                       },
                       u"zero.doc\r\nthree.doc\r\nseven.doc"},
        AttachmentCase{"EightBitNameInTheMessageCodePage",
                       [](MessageSpec& m) {
                         // The code page must come from the message: byte E9 is U+00E9 in 1252,
                         // but on its own it is not valid UTF-8.
                         m.props.Long(PR_MESSAGE_CODEPAGE, 1252);
                         m.AddAttachment(0).props.String8(PR_ATTACH_LONG_FILENAME, std::string("caf\xE9.txt"));
                       },
                       u"caf\u00e9.txt"},
        AttachmentCase{"OnlyUnnamed",
                       [](MessageSpec& m) { m.AddAttachment(0).props.Long(PR_ATTACH_METHOD, 1); }, u""}),
    [](const ::testing::TestParamInfo<AttachmentCase>& info) { return std::string(info.param.name); });

TEST_F(Open, PropertiesDeliveredAsErrorsAreKeptWithTheirErrorTags) {
  MessageSpec m;
  // 40000 bytes are more than one property fetch delivers, so the fetch reports an error for this
  // property in place of its value, and the open still succeeds.
  m.props.Unicode(PR_SUBJECT_W, u"s").Binary(PR_RTF_COMPRESSED, std::vector<std::uint8_t>(40000, 7));
  const std::string path = Write("m.msg", m);
  Navigator nav;
  ASSERT_EQ(S_OK, nav.Open(path));
  _SPropValue_t rtf;
  // The entry is found although its type is now PT_ERROR, because the lookup goes by property id.
  // The tag asked for is 0x10090102 and the one stored is 0x1009000A.
  ASSERT_TRUE(nav->Store().GetProp(PR_RTF_COMPRESSED, rtf));
  EXPECT_EQ(PROP_TAG(PT_ERROR, PROP_ID(PR_RTF_COMPRESSED)), rtf.ulPropTag);
  EXPECT_TRUE(Log().empty());
}

// ---- failures of the compound file --------------------------------------------------------------

TEST_F(Open, FileHeldByAnotherNavigatorGivesAccessFailure) {
  const std::string path = Write("m.msg", SampleMessage());
  Navigator first;
  // first must stay alive while second tries: its exclusive hold on the file is what makes the
  // second open fail.
  ASSERT_EQ(S_OK, first.Open(path));
  Navigator second;
  // The host gets the coarse result, while the log entry keeps the exact storage code.
  EXPECT_EQ(E_MSG_ACCESS, second.Open(path));
  ExpectOneEntry(kFunction, u"Failed: StgOpenStorage " + U(path), STG_E_SHAREVIOLATION, 8192);
}

TEST_F(Open, FileHeldByAnotherProcessGivesAccessFailure) {
  const std::string path = Write("m.msg", SampleMessage());
  {
    tv::test::HoldingChild holder([&] {
      static Navigator* held = new Navigator;  // the child's: it holds the file until released
      return held->Open(path) == S_OK ? 'y' : 'n';
    });
    ASSERT_EQ('y', holder.Report());
    {
      Navigator nav;
      EXPECT_EQ(E_MSG_ACCESS, nav.Open(path));
    }
    EXPECT_EQ(0, holder.Release());
  }
  ExpectOneEntry(kFunction, u"Failed: StgOpenStorage " + U(path), STG_E_SHAREVIOLATION, 8192);
  ExpectFileFree(path);  // the child's navigator closed the file when it went
}

// True while the child is inside the system call `number` (its /proc entry tells).
bool InSystemCall(const tv::test::ForkedChild& child, long number) {
  std::ifstream f("/proc/" + std::to_string(child.Pid()) + "/syscall");
  long current = -1;
  return (f >> current) && current == number;
}

TEST_F(Open, FifoIsRefusedWithoutReleasingAWriterBlockedOnIt) {
  // Opening the FIFO would let the writer's open return and its data go nowhere: the path is
  // refused from a look at it alone.
  const std::string path = Path("fifo.msg");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
  tv::test::ForkedChild writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);  // blocks until someone opens it for reading
    if (fd < 0) return 2;
    return write(fd, "x", 1) == 1 ? 0 : 3;
  });
  ASSERT_TRUE(writer.Started());
  // Wait until the writer is blocked in its open.
  for (int i = 0; i < 500 && !InSystemCall(writer, SYS_openat); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(InSystemCall(writer, SYS_openat)) << "the writer never blocked in its open";
  {
    Navigator nav;
    EXPECT_EQ(E_MSG_OPEN, nav.Open(path));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(writer.Running()) << "the writer's open returned: the FIFO was opened";
  EXPECT_TRUE(InSystemCall(writer, SYS_openat));
  ExpectOneEntry(kFunction, u"Failed: StgOpenStorage " + U(path), STG_E_FILEALREADYEXISTS, 8192);
}

TEST_F(Open, FileUnderALeaseOpensOnceTheHolderLetsGo) {
  // Windows waits for the break of a lease (an opportunistic lock) and then opens the file; a
  // non-blocking open fails at once instead.
  const std::string path = Write("m.msg", SampleMessage());
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  tv::test::ForkedChild holder([&] {
    close(ready[0]);
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, nullptr);  // the break is told by SIGIO: taken below
    const int fd = open(path.c_str(), O_RDONLY);
    const char answer = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    if (answer != 'y') return 2;
    const timespec limit = {20, 0};
    if (sigtimedwait(&io, nullptr, &limit) != SIGIO) return 3;
    usleep(300 * 1000);  // the open must wait for this
    return fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : 4;
  });
  close(ready[1]);
  ASSERT_TRUE(holder.Started());
  char answer = 0;
  const ssize_t got = read(ready[0], &answer, 1);
  close(ready[0]);
  ASSERT_EQ(1, got);
  if (answer != 'y') GTEST_SKIP() << "this file system gives no leases";
  {
    Navigator nav;
    EXPECT_EQ(S_OK, nav.Open(path));
  }
  const int status = holder.Wait();
  EXPECT_EQ(0, status) << "the holder was not asked to let go";
  EXPECT_TRUE(Log().empty());
}

TEST_F(Open, ReadOnlyFileGivesAccessFailure) {
  const std::string path = Write("m.msg", SampleMessage());
  // The open asks for STGM_READWRITE, so taking away write permission is enough to have it
  // refused. The code differs from that of a file in use, but the result is the same.
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  Navigator nav;
  EXPECT_EQ(E_MSG_ACCESS, nav.Open(path));
  ExpectOneEntry(kFunction, u"Failed: StgOpenStorage " + U(path), STG_E_ACCESSDENIED, 8192);
}

// makePath is a function taking the fixture because the cases are built before any test object
// exists. The file can be created only once the test is running.
struct StorageFailureCase {
  const char* name;
  std::function<std::string(NavigatorTest&)> makePath;  // the path to open
  HRESULT code;                                          // StgOpenStorage's failure
};

class StorageFailures : public NavigatorTest, public ::testing::WithParamInterface<StorageFailureCase> {};

TEST_P(StorageFailures, GiveOpenFailureWithOneEntry) {
  const std::string path = GetParam().makePath(*this);
  Navigator nav;
  EXPECT_EQ(E_MSG_OPEN, nav.Open(path));
  ExpectOneEntry(kFunction, u"Failed: StgOpenStorage " + U(path), GetParam().code, 8192);
  // A failed open leaves the navigator usable but empty, with no message object and no store
  // entries.
  EXPECT_EQ(nullptr, nav->Message());
  EXPECT_EQ(0u, nav->Store().size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageFailures,
    ::testing::Values(
        StorageFailureCase{"NoSuchFile", [](NavigatorTest& t) { return t.Path("missing.msg"); }, STG_E_FILENOTFOUND},
        StorageFailureCase{"NotACompoundFile",
                           [](NavigatorTest& t) {
                             const std::string p = t.Path("plain.msg");
                             // The temporary stream is destroyed at the end of this statement, so
                             // the text is on disk and the file closed before the open.
                             std::ofstream(p) << "This is a plain text file, not a compound file.\n";
                             return p;
                           },
                           STG_E_FILEALREADYEXISTS},
        StorageFailureCase{"EmptyFile",
                           [](NavigatorTest& t) {
                             const std::string p = t.Path("empty.msg");
                             // Creates a file of zero bytes. It exists, so the expected code is
                             // the one for "not a compound file" and not the one for a missing
                             // file.
                             std::ofstream{p};
                             return p;
                           },
                           STG_E_FILEALREADYEXISTS}),
    [](const ::testing::TestParamInfo<StorageFailureCase>& info) { return std::string(info.param.name); });

TEST(OpenFailureResult, ViolationsAreAccessFailuresAndEverythingElseAnOpenFailure) {
  // The whole code decides, not its low word: STG_E_ACCESSDENIED (0x80030005) and E_ACCESSDENIED
  // (0x80070005) both end in 5, yet only the first is an access failure.
  const struct {
    HRESULT code;
    HRESULT result;
  } cases[] = {
      {STG_E_ACCESSDENIED, E_MSG_ACCESS},       {STG_E_SHAREVIOLATION, E_MSG_ACCESS},
      {STG_E_LOCKVIOLATION, E_MSG_ACCESS},      {STG_E_FILENOTFOUND, E_MSG_OPEN},
      {STG_E_PATHNOTFOUND, E_MSG_OPEN},         {STG_E_FILEALREADYEXISTS, E_MSG_OPEN},
      {STG_E_INVALIDHEADER, E_MSG_OPEN},        {STG_E_INSUFFICIENTMEMORY, E_MSG_OPEN},
      {E_ACCESSDENIED, E_MSG_OPEN},             {E_FAIL, E_MSG_OPEN},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, trelvane::OpenFailureResult(c.code)) << std::hex << c.code;
}

// Every storage failure code reaches the host through the real open: the three violation codes
// as E_MSG_ACCESS, any other as E_MSG_OPEN, each with one entry that carries the code.
TEST_F(Open, EachStorageFailureCodeIsLoggedAndAnsweredByKind) {
  const std::string path = Write("m.msg", SampleMessage());
  const struct {
    HRESULT code;
    HRESULT result;
  } cases[] = {{STG_E_ACCESSDENIED, E_MSG_ACCESS},
               {STG_E_SHAREVIOLATION, E_MSG_ACCESS},
               {STG_E_LOCKVIOLATION, E_MSG_ACCESS},
               {STG_E_INSUFFICIENTMEMORY, E_MSG_OPEN},
               {STG_E_DOCFILECORRUPT, E_MSG_OPEN}};
  for (const auto& c : cases) {
    // The log is removed on each pass because ExpectOneEntry wants a single entry. Otherwise the
    // second case would also find the entry of the first.
    std::filesystem::remove(tv::ToUtf8(theErrLog.LogPath()));
    // The hook refers to the loop's own c, so it is set anew for each case and must be cleared
    // once the loop is over.
    tv::seams::storage().openFailure = [&](const WCHAR*, DWORD mode) {
      // The mode is compared exactly. Opening without the exclusive share flag would also rob the
      // "file is free" checks of their meaning.
      EXPECT_EQ(DWORD(STGM_READWRITE | STGM_SHARE_EXCLUSIVE), mode);
      return c.code;
    };
    Navigator nav;
    EXPECT_EQ(c.result, nav.Open(path)) << std::hex << c.code;
    ExpectOneEntry(kFunction, u"Failed: StgOpenStorage " + U(path), c.code, 8192);
    EXPECT_EQ(nullptr, nav->Message());
  }
  // Has to come before the last open, which is meant to reach the real storage.
  tv::seams::storage().openFailure = nullptr;
  Navigator nav;
  EXPECT_EQ(S_OK, nav.Open(path));  // nothing was left holding the file
}

TEST_F(Open, NullPathFailsWithNothingAfterTheBlank) {
  Navigator nav;
  // mhInitialize is called directly because the std::string paths used elsewhere cannot carry a
  // null pointer.
  const HRESULT hr = nav->mhInitialize(nullptr);
  // Either result is accepted here; the last check ties it to the storage code that was logged.
  EXPECT_TRUE(hr == E_MSG_OPEN || hr == E_MSG_ACCESS) << std::hex << hr;
  const std::vector<ErrLogRecord> log = Log();
  ASSERT_EQ(1u, log.size());
  // The path is appended after the blank, so a null path must add nothing and leave the blank as
  // the last character.
  EXPECT_EQ("Failed: StgOpenStorage ", tv::ToUtf8(W(log[0].message)));
  EXPECT_LT(log[0].code, 0);
  // Compares two truths: the result is an access failure exactly when the logged code is one of
  // the three violations. With STG_E_FILENOTFOUND and E_MSG_OPEN both sides are false and the
  // check holds.
  EXPECT_EQ(hr == E_MSG_ACCESS,
            log[0].code == STG_E_ACCESSDENIED || log[0].code == STG_E_SHAREVIOLATION ||
                log[0].code == STG_E_LOCKVIOLATION);
}

// ---- the allocator ---------------------------------------------------------------------------------

TEST_F(Open, NoMessagingAllocatorFallsBackToTheTaskAllocator) {
  const std::string path = Write("m.msg", SampleMessage());
  tv::seams::mapi().defaultMallocNull = true;
  // The task allocator is obtained before the hook is installed, so that the hook can hand out a
  // working one while recording the calls.
  tv::ComPtr<IMalloc> task;
  ASSERT_EQ(S_OK, CoGetMalloc(MEMCTX_TASK, task.put()));
  std::vector<DWORD> contexts;
  tv::seams::com().CoGetMalloc = [&](DWORD context, LPMALLOC* out) {
    contexts.push_back(context);
    return task.copy_to(out);  // a reference of the caller's own
  };
  Navigator nav;
  EXPECT_EQ(S_OK, nav.Open(path));
  // Guards the index below and proves that the fallback was taken at all. Only the first call's
  // context is checked, so further calls during the open are allowed.
  ASSERT_FALSE(contexts.empty());
  EXPECT_EQ(static_cast<DWORD>(MEMCTX_TASK), contexts[0]);
  // Falling back is logged even though the open succeeds. The entry has code 0 because no call has
  // failed with a code.
  ExpectOneEntry(kFunction, u"MAPIGetDefaultMalloc returned NULL - trying with CoGetMalloc instead.", 0, 8192);
  EXPECT_EQ(u"a.txt\r\nb.pdf", StoreText(*nav.get(), TAG_ATTACHMENTS));
}

TEST_F(Open, TaskAllocatorFailingGivesItsCode) {
  const std::string path = Write("m.msg", SampleMessage());
  // The top bit makes this a failure code. It must come out of the open unchanged, unlike storage
  // failures, which are turned into E_MSG_ACCESS or E_MSG_OPEN.
  const HRESULT code = static_cast<HRESULT>(0x80040ABCL);
  tv::seams::mapi().defaultMallocNull = true;
  tv::seams::com().CoGetMalloc = [&](DWORD, LPMALLOC* out) {
    *out = nullptr;
    return code;
  };
  {
    Navigator nav;
    EXPECT_EQ(code, nav.Open(path));
    const std::vector<ErrLogRecord> log = Log();
    // Two entries in order: first the switch to the task allocator, then its failure. The count is
    // asserted because both are indexed below.
    ASSERT_EQ(2u, log.size());
    ExpectEntry(log[0], kFunction, u"MAPIGetDefaultMalloc returned NULL - trying with CoGetMalloc instead.", 0, 8192);
    ExpectEntry(log[1], kFunction, u"CoGetMalloc returned error", code, 8192);
    EXPECT_EQ(nullptr, nav->Message());
  }
  // The hooks go first; with them in place the second open would fail in the same way and say
  // nothing about the file.
  tv::seams::ResetAll();
  ExpectFileFree(path);
}

TEST_F(Open, TaskAllocatorAnsweringNullGivesOpenFailure) {
  const std::string path = Write("m.msg", SampleMessage());
  tv::seams::mapi().defaultMallocNull = true;
  tv::seams::com().CoGetMalloc = [&](DWORD, LPMALLOC* out) {
    *out = nullptr;
    // SUCCEEDED is true for the value 1, so testing the result alone would let a null allocator
    // through. The pointer has to be tested as well.
    return static_cast<HRESULT>(0x00000001L);  // a success code and no allocator
  };
  {
    Navigator nav;
    EXPECT_EQ(E_MSG_OPEN, nav.Open(path));
    const std::vector<ErrLogRecord> log = Log();
    ASSERT_EQ(2u, log.size());
    // The code is 0 because the call reported success. With no failure code to pass on, the host
    // gets E_MSG_OPEN.
    ExpectEntry(log[1], kFunction, u"CoGetMalloc returned NULL.", 0, 8192);
  }
  tv::seams::ResetAll();
  ExpectFileFree(path);
}

// ---- the message object and its properties ---------------------------------------------------------

TEST_F(Open, MessageObjectFailingGivesOpenFailureAndReleasesTheStorage) {
  const std::string path = Write("m.msg", SampleMessage());
  const HRESULT code = MAPI_E_CORRUPT_DATA;
  // By this step the storage is already open, as the non-null argument shows, so this failure path
  // has a file to give back.
  tv::seams::mapi().OpenIMsgOnIStg = [&](LPSTORAGE storage) {
    EXPECT_NE(nullptr, storage);
    return code;
  };
  {
    Navigator nav;
    // The MAPI code goes to the log alone; the host sees the general open failure.
    EXPECT_EQ(E_MSG_OPEN, nav.Open(path));
    ExpectOneEntry(kFunction, u"Failed: OpenIMsgOnIStg " + U(path), code, 8192);
    EXPECT_EQ(nullptr, nav->Message());
  }
  tv::seams::ResetAll();
  ExpectFileFree(path);
}

TEST_F(Open, MessagePropertiesFailingGiveOpenFailureAndTheMessageGoesWithTheNavigator) {
  const std::string path = Write("m.msg", SampleMessage());
  const HRESULT code = MAPI_E_NO_ACCESS;
  // Fails the fetch on the message itself. S_OK from the hook lets the real call go ahead, so
  // attachment fetches would not be disturbed.
  tv::seams::mapi().GetProps = [&](tv::seams::MapiObject object, LPSPropTagArray, ULONG) {
    return object == tv::seams::MapiObject::Message ? code : S_OK;
  };
  // Counted before the navigator exists and compared after its block ends: an equal count shows
  // that the message object kept after the failure was released by the navigator.
  const long objects = tv::seams::MapiLiveObjects();
  {
    Navigator nav;
    EXPECT_EQ(E_MSG_OPEN, nav.Open(path));
    ExpectOneEntry(kFunction, u"Failed: GetProps " + U(path), code, 8192);
    EXPECT_NE(nullptr, nav->Message());  // kept until the navigator goes
    EXPECT_EQ(0u, nav->Store().size());
  }
  EXPECT_EQ(objects, tv::seams::MapiLiveObjects());
  tv::seams::ResetAll();
  ExpectFileFree(path);
}

// The names are all the open wants of the attachments: their data is never fetched, however
// large, and the names are those of the attachments that have one.
TEST_F(Open, AttachmentNamesAreFetchedWithoutTheAttachmentsData) {
  MessageSpec m = SampleMessage();
  // The sample message already has attachments 0 and 1, so numbering goes on at 2. This one has a
  // name and large data, the next one has data but no name.
  m.AddAttachment(2).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"c.bin").Binary(PR_ATTACH_DATA_BIN, std::vector<std::uint8_t>(100000, 7));
  m.AddAttachment(3).props.Binary(PR_ATTACH_DATA_BIN, {1, 2, 3});
  const std::string path = Write("m.msg", m);
  int attachmentFetches = 0, fetchesOfData = 0;
  tv::seams::mapi().GetProps = [&](tv::seams::MapiObject object, LPSPropTagArray tags, ULONG) {
    if (object != tv::seams::MapiObject::Attachment) return S_OK;
    ++attachmentFetches;
    // A null tag array asks for all properties, which would bring the data along, so it counts as
    // a fetch of data too.
    if (!tags) ++fetchesOfData;  // every property, the data included
    for (ULONG i = 0; tags && i < tags->cValues; ++i)
      if (PROP_ID(tags->aulPropTag[i]) == PROP_ID(PR_ATTACH_DATA_BIN)) ++fetchesOfData;
    return S_OK;
  };
  Navigator nav;
  ASSERT_EQ(S_OK, nav.Open(path));
  EXPECT_EQ(u"a.txt\r\nb.pdf\r\nc.bin", StoreText(*nav.get(), TAG_ATTACHMENTS));
  // Four attachments but three fetches: the unnamed one must be ruled out before its properties
  // are asked for.
  EXPECT_EQ(3, attachmentFetches);  // the three that have a name
  EXPECT_EQ(0, fetchesOfData);
}

// ---- silent failures while collecting attachment names ---------------------------------------------

struct SilentCase {
  const char* name;
  std::function<void()> arm;
  std::u16string expected;
};

class SilentAttachmentFailures : public NavigatorTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentAttachmentFailures, KeepWhatWasCollectedAndLogNothing) {
  MessageSpec m = SampleMessage();
  m.AddAttachment(2).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"c.xls");
  const std::string path = Write("m.msg", m);
  // Armed after the file is written and before the open, so the failure strikes while the names
  // are being collected.
  GetParam().arm();
  Navigator nav;
  ASSERT_EQ(S_OK, nav.Open(path));
  EXPECT_EQ(Narrow(GetParam().expected), Narrow(StoreText(*nav.get(), TAG_ATTACHMENTS)));
  EXPECT_TRUE(Log().empty());
  // The message's own properties must be unharmed by trouble with its attachments.
  EXPECT_EQ(u"Quarterly figures", StoreText(*nav.get(), PR_SUBJECT_W));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentAttachmentFailures,
    ::testing::Values(
        SilentCase{"Table", [] { tv::seams::mapi().GetAttachmentTable = [](ULONG) { return MAPI_E_NO_SUPPORT; }; },
                   u""},
        SilentCase{"Rows", [] { tv::seams::mapi().HrQueryAllRows = [](LPMAPITABLE) { return MAPI_E_CALL_FAILED; }; },
                   u""},
        SilentCase{"OneAttachment",
                   [] {
                     // Number 1 is b.pdf, so a.txt and c.xls remain, with one separator between
                     // them and no empty line for the lost name.
                     tv::seams::mapi().OpenAttach = [](ULONG number) {
                       return number == 1 ? MAPI_E_NOT_FOUND : S_OK;
                     };
                   },
                   u"a.txt\r\nc.xls"},
        SilentCase{"OneAttachmentsProperties",
                   [] {
                     // The count is shared because the hook outlives this function, and copies of
                     // the hook must go on with the same count.
                     auto calls = std::make_shared<int>(0);
                     tv::seams::mapi().GetProps = [calls](tv::seams::MapiObject object, LPSPropTagArray, ULONG) {
                       if (object != tv::seams::MapiObject::Attachment) return S_OK;
                       // Message fetches are let through uncounted above, so the second counted
                       // call is the one for b.pdf.
                       return ++*calls == 2 ? MAPI_E_CALL_FAILED : S_OK;
                     };
                   },
                   u"a.txt\r\nc.xls"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace navtest
