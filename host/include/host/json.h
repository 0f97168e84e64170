// The one JSON writer of the tool. It lays out documents the way the tool always printed them:
// a multi-line object has one "key": value per line, indented by two spaces a level; an inline
// object or array stays on one line ({"a": 1, "b": 2}); a multi-line array puts each item on its
// own line. In compact mode everything is inline, which makes one line per document (JSON Lines).
// Strings keep every UTF-16 code unit: an unpaired surrogate is written as a \uXXXX escape.
#pragma once
#include "win32.h"

#include "host/text.h"

#include <string>
#include <string_view>
#include <vector>

namespace host {

class JsonWriter {
 public:
  // With a drain, the document goes out through it as it grows (Text and Take then hold only
  // what it has not taken yet).
  explicit JsonWriter(bool compact = false, Drain* drain = nullptr) : compact_(compact), drain_(drain) {
    out_.reserve(4096);
  }
  Drain* drain() const { return drain_; }

  JsonWriter& BeginObject(bool inlineLayout = false);
  JsonWriter& EndObject();
  JsonWriter& BeginArray(bool inlineLayout = false);
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view utf8);
  JsonWriter& String(const WCHAR* s, std::size_t n);
  JsonWriter& Path(std::string_view bytes);  // a file name, see JsonQuotePath
  JsonWriter& Int(long long v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value already in JSON form (a number, or the output of another writer).
  JsonWriter& Raw(std::string_view json);
  // The document's text, to which the caller appends one value in JSON form.
  std::string& RawValue();

  // Shorthands for one member.
  JsonWriter& Member(std::string_view key, std::string_view utf8) { return Key(key).String(utf8); }
  JsonWriter& MemberInt(std::string_view key, long long v) { return Key(key).Int(v); }
  JsonWriter& MemberBool(std::string_view key, bool v) { return Key(key).Bool(v); }

  // The document so far; after the outermost End it is complete (without a final line break).
  const std::string& Text() const { return out_; }
  // The document, taken out of the writer (which is left empty).
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    bool multiline;
    int count;
  };
  void BeforeValue();
  void Indent(std::size_t depth);
  JsonWriter& Begin(bool object, bool inlineLayout, char bracket);
  JsonWriter& End(char bracket);

  bool compact_;
  Drain* drain_;
  bool afterKey_ = false;
  std::vector<Frame> stack_;
  std::string out_;
};

}  // namespace host
