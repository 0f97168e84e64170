// The structures of a message file inside its compound file, declared once: the names of its
// storages and streams, the property stream's headers and 16-byte entries, and the entries of
// the named-property map. The messaging layer, the message builder and the tests read and write
// message files through these declarations, never through raw offsets.
//
// Every multi-byte field is little-endian whatever the host (the field types of tv/bytes.h, with
// get()/set()), so a structure can be laid over any byte buffer. The static_asserts pin the size
// and the offset of every field.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tv/bytes.h"

namespace tv::msg::format {

using tv::bytes::Le16;
using tv::bytes::Le32;

// ---- names ------------------------------------------------------------------------------------
// The property stream of every object (message, recipient, attachment, embedded message).
inline constexpr char kPropertyStream[] = "__properties_version1.0";
// A value stream: the prefix, then the property tag as eight upper-case hexadecimal digits
// (of a multiple value's item: "-" and the item's index as eight more).
inline constexpr char kValueStreamPrefix[] = "__substg1.0_";
// The storages of recipients and attachments: the prefix, then the number as eight digits.
inline constexpr char kRecipientPrefix[] = "__recip_version1.0_#";
inline constexpr char kAttachmentPrefix[] = "__attach_version1.0_#";
// The named-property map (a storage of the message) and the tags of its three streams.
inline constexpr char kNamedMapStorage[] = "__nameid_version1.0";
inline constexpr std::uint32_t kNamedGuidStreamTag = 0x00020102;    // 16 bytes a GUID
inline constexpr std::uint32_t kNamedEntryStreamTag = 0x00030102;   // NamedEntry each
inline constexpr std::uint32_t kNamedStringStreamTag = 0x00040102;  // length, UTF-16LE name, padding to 4

// A name as a constant of 16-bit units (WCHAR on either system), made from its ASCII form above.
template <class Unit, std::size_t N>
struct UnitName {
  Unit units[N];
  constexpr const Unit* c_str() const { return units; }
  static constexpr std::size_t size() { return N - 1; }
};
template <class Unit, std::size_t N>
constexpr UnitName<Unit, N> Units(const char (&ascii)[N]) {
  UnitName<Unit, N> out{};
  for (std::size_t i = 0; i < N; ++i) out.units[i] = Unit(ascii[i]);
  return out;
}

// ---- the property stream: a header by kind of object, then 16-byte entries ----------------------------
struct MessageHeader {               // the message at the root
  std::uint8_t reserved[8];
  Le32 nextRecipientId;
  Le32 nextAttachmentId;
  Le32 recipientCount;
  Le32 attachmentCount;
  std::uint8_t reserved2[8];
};
static_assert(sizeof(MessageHeader) == 32);
static_assert(offsetof(MessageHeader, nextRecipientId) == 8);
static_assert(offsetof(MessageHeader, nextAttachmentId) == 12);
static_assert(offsetof(MessageHeader, recipientCount) == 16);
static_assert(offsetof(MessageHeader, attachmentCount) == 20);
static_assert(offsetof(MessageHeader, reserved2) == 24);

struct EmbeddedHeader {              // a message embedded in an attachment
  std::uint8_t reserved[8];
  Le32 nextRecipientId;
  Le32 nextAttachmentId;
  Le32 recipientCount;
  Le32 attachmentCount;
};
static_assert(sizeof(EmbeddedHeader) == 24);
static_assert(offsetof(EmbeddedHeader, nextRecipientId) == 8);
static_assert(offsetof(EmbeddedHeader, attachmentCount) == 20);

struct SubObjectHeader {             // a recipient or an attachment
  std::uint8_t reserved[8];
};
static_assert(sizeof(SubObjectHeader) == 8);

// The largest header: a buffer of this size holds any of them.
inline constexpr std::size_t kLargestHeader = sizeof(MessageHeader);

// One property: its tag, its flags, and either its value (fixed-size types, little-endian, the
// rest zero) or the size of its value stream in `value`'s first four bytes.
struct PropertyEntry {
  Le32 tag;
  Le32 flags;
  std::uint8_t value[8];
  std::uint32_t size() const { return tv::bytes::Load32(value); }
  void setSize(std::uint32_t n) { tv::bytes::Store32(value, n); }
};
static_assert(sizeof(PropertyEntry) == 16);
static_assert(offsetof(PropertyEntry, tag) == 0);
static_assert(offsetof(PropertyEntry, flags) == 4);
static_assert(offsetof(PropertyEntry, value) == 8);

// ---- the named-property map's entry stream ------------------------------------------------------
// One named property: the numeric name (LID) or the offset of the string name in the string
// stream; then bit 0 the kind (1: string name) and bits 1-15 the GUID index (1: PS_MAPI,
// 2: PS_PUBLIC_STRINGS, 3 on: the GUID stream's entries from its first); then the property index
// (the property id is 0x8000 + index).
struct NamedEntry {
  Le32 nameOrOffset;
  Le16 guidAndKind;
  Le16 propertyIndex;
};
static_assert(sizeof(NamedEntry) == 8);
static_assert(offsetof(NamedEntry, nameOrOffset) == 0);
static_assert(offsetof(NamedEntry, guidAndKind) == 4);
static_assert(offsetof(NamedEntry, propertyIndex) == 6);
inline constexpr std::size_t kGuidSize = 16;

}  // namespace tv::msg::format
