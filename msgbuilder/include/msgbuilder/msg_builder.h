// Writes new .msg files for tests and tools: a message with chosen properties of every type,
// 8-bit or Unicode texts, recipients, attachments (numbered as the test wishes, gaps included),
// embedded messages and named properties. The file is written through the IStorage interface
// (StgCreateDocfile), in the layout the message layer reads:
//
//   tv::test::MessageSpec m;
//   m.props.Unicode(PR_SUBJECT_W, u"Hello").Long(PR_MESSAGE_FLAGS, 1);
//   m.AddAttachment(0).props.Unicode(PR_ATTACH_LONG_FILENAME_W, u"a.txt");
//   m.AddAttachment(2).props.Binary(PR_ATTACH_DATA_BIN, bytes);   // number 1 left out
//   ASSERT_EQ(S_OK, tv::test::WriteMsgFile(path, m));
//
// Texts given as std::string to String8 are stored byte for byte (the caller picks their code
// page and should set PR_MESSAGE_CODEPAGE to match); Unicode texts are stored as UTF-16LE.
#pragma once
#include "win32.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tv::test {

// One property as it will lie in the file.
struct BuiltProp {
  ULONG tag = 0;
  ULONG flags = 0x00000006;        // readable | writable
  std::uint8_t fixed[8] = {};      // fixed-size types
  std::vector<std::uint8_t> bytes; // stream of a single value, or of fixed-size multi-values
  std::vector<std::vector<std::uint8_t>> items;  // multi-valued texts and binaries (stored as given)
  bool streamless = false;         // only the entry, no value stream (a damaged file)
  bool sizeOverridden = false;
  ULONG sizeField = 0;             // entry size field when sizeOverridden
};

// The properties of one object, in the order they will appear in its property stream.
class PropSet {
 public:
  PropSet& I2(ULONG tag, short v);
  PropSet& Long(ULONG tag, LONG v);
  PropSet& R4(ULONG tag, float v);
  PropSet& Double(ULONG tag, double v);
  PropSet& Currency(ULONG tag, LONGLONG v);
  PropSet& AppTime(ULONG tag, double v);
  PropSet& Error(ULONG tag, SCODE v);
  PropSet& Bool(ULONG tag, bool v);
  PropSet& I8(ULONG tag, LONGLONG v);
  PropSet& Systime(ULONG tag, ULONGLONG filetime);
  PropSet& String8(ULONG tag, const std::string& bytes);      // stored as given, no terminator
  PropSet& Unicode(ULONG tag, const std::u16string& text);
  PropSet& Utf8AsUnicode(ULONG tag, const std::string& utf8);  // convenience for Unicode()
  PropSet& Clsid(ULONG tag, const GUID& g);
  PropSet& Binary(ULONG tag, const std::vector<std::uint8_t>& bytes);
  PropSet& Object(ULONG tag);  // the entry of an embedded message or storage (size 0xFFFFFFFF)
  PropSet& MvI2(ULONG tag, const std::vector<short>& v);
  PropSet& MvLong(ULONG tag, const std::vector<LONG>& v);
  PropSet& MvR4(ULONG tag, const std::vector<float>& v);
  PropSet& MvDouble(ULONG tag, const std::vector<double>& v);
  PropSet& MvCurrency(ULONG tag, const std::vector<LONGLONG>& v);
  PropSet& MvAppTime(ULONG tag, const std::vector<double>& v);
  PropSet& MvSystime(ULONG tag, const std::vector<ULONGLONG>& v);
  PropSet& MvI8(ULONG tag, const std::vector<LONGLONG>& v);
  PropSet& MvClsid(ULONG tag, const std::vector<GUID>& v);
  PropSet& MvString8(ULONG tag, const std::vector<std::string>& v);
  PropSet& MvUnicode(ULONG tag, const std::vector<std::u16string>& v);
  PropSet& MvBinary(ULONG tag, const std::vector<std::vector<std::uint8_t>>& v);
  // Anything else, exactly as given.
  PropSet& Add(BuiltProp p);

  const std::vector<BuiltProp>& All() const { return props_; }
  std::vector<BuiltProp>& All() { return props_; }

 private:
  PropSet& Fixed(ULONG tag, const void* p, std::size_t n);
  std::vector<BuiltProp> props_;
};

struct MessageSpec;

struct RecipientSpec {
  ULONG number = 0;
  PropSet props;
};

struct AttachmentSpec {
  ULONG number = 0;
  PropSet props;
  // An embedded message: written as the sub-storage __substg1.0_3701000D (the caller adds the
  // PR_ATTACH_METHOD and the Object(PR_ATTACH_DATA_OBJ) entry, or uses EmbedMessage()).
  std::shared_ptr<MessageSpec> embedded;
};

// A named property of the message's named-property map.
struct NamedPropSpec {
  GUID guid{};
  bool isString = false;
  ULONG lid = 0;
  std::u16string name;
};

struct MessageSpec {
  PropSet props;
  std::vector<RecipientSpec> recipients;
  std::vector<AttachmentSpec> attachments;
  std::vector<NamedPropSpec> named;  // top-level message only; ids 0x8000, 0x8001, ... in order

  RecipientSpec& AddRecipient(ULONG number);
  AttachmentSpec& AddAttachment(ULONG number);
  // An attachment holding an embedded message (attach method 5).
  MessageSpec& EmbedMessage(ULONG number);
  // Adds a named property and answers its property id.
  ULONG AddNamed(const GUID& guid, ULONG lid);
  ULONG AddNamed(const GUID& guid, const std::u16string& name);

  // Header fields; by default derived from the recipients and attachments.
  bool headerOverridden = false;
  ULONG nextRecipientId = 0, nextAttachmentId = 0, recipientCount = 0, attachmentCount = 0;
};

// Writes `m` as the top-level message into `root` (which must be empty) and commits it.
HRESULT WriteMessage(IStorage* root, const MessageSpec& m);
// Creates (or replaces) the file at `path` (native, UTF-8) and writes `m` into it.
HRESULT WriteMsgFile(const std::string& path, const MessageSpec& m);

// A text of exactly `units` UTF-16 units (repeating a pattern), for body-size cases.
std::u16string MakeText(std::size_t units, char16_t first = u'a');

// The GUIDs of the common named-property sets.
extern const GUID kPsPublicStrings;
extern const GUID kPsMapi;
extern const GUID kPsetidCommon;

}  // namespace tv::test
