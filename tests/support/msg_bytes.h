// Bytes of a message file's streams for tests that build one by hand, laid out with the format's
// own declarations (tv/msg_format.h) instead of raw offsets.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tv/msg_format.h"

namespace tv::test {

// A property stream's header of `Header` (MessageHeader, EmbeddedHeader, SubObjectHeader), all
// counts zero: the entries follow it.
template <class Header>
std::vector<std::uint8_t> PropertyStreamHeader() {
  return std::vector<std::uint8_t>(sizeof(Header), 0);
}

// Appends an entry of a value kept in its own stream: the tag, the flags and the stream's size.
inline void AppendStreamEntry(std::vector<std::uint8_t>& stream, std::uint32_t tag, std::uint32_t flags,
                              std::uint32_t size) {
  tv::msg::format::PropertyEntry e{};
  e.tag.set(tag);
  e.flags.set(flags);
  e.setSize(size);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
  stream.insert(stream.end(), p, p + sizeof e);
}

// Appends an entry of a fixed-size value held in the entry (little-endian, the rest zero).
inline void AppendFixedEntry(std::vector<std::uint8_t>& stream, std::uint32_t tag, std::uint32_t flags,
                             std::uint64_t value) {
  tv::msg::format::PropertyEntry e{};
  e.tag.set(tag);
  e.flags.set(flags);
  tv::bytes::Store64(e.value, value);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
  stream.insert(stream.end(), p, p + sizeof e);
}

// The name of the stream that holds the value of `tag`: the prefix and the tag in eight
// upper-case hexadecimal digits.
inline std::string ValueStreamName(std::uint32_t tag) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", unsigned(tag));
  return std::string(tv::msg::format::kValueStreamPrefix) + hex;
}

}  // namespace tv::test
