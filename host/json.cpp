/*
 * Builds JSON text by appending to one string while a stack of frames tracks the open containers.
 * Keys, values and opening brackets pass through BeforeValue, which writes the comma, line break
 * or blank due before an element; Key sets a flag so that its value follows without one. End pops
 * the frame, writes the closing bracket and offers the text so far to the drain, if there is one.
 * Each Begin needs its End.
 */
#include "host/json.h"

#include <charconv>

#include "host/text.h"

namespace host {

void JsonWriter::Indent(std::size_t depth) { out_.append(depth * 2, ' '); }

void JsonWriter::BeforeValue() {
  // The key already wrote the separator and was counted, so its value must do neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.count) out_ += ',';
  if (f.multiline) {
    out_ += '\n';
    Indent(stack_.size());
  } else if (f.count) {
    out_ += ' ';
  }
  ++f.count;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonQuote(out_, name, ": ");
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::Begin(bool object, bool inlineLayout, char bracket) {
  BeforeValue();
  out_ += bracket;
  stack_.push_back({object, !compact_ && !inlineLayout, 0});
  return *this;
}

JsonWriter& JsonWriter::End(char bracket) {
  Frame f = stack_.back();
  stack_.pop_back();
  // An empty container closes on the same line, as {} or [].
  if (f.multiline && f.count) {
    out_ += '\n';
    Indent(stack_.size());
  }
  out_ += bracket;
  if (drain_) drain_->Offer(out_);
  return *this;
}

JsonWriter& JsonWriter::BeginObject(bool inlineLayout) { return Begin(true, inlineLayout, '{'); }
JsonWriter& JsonWriter::EndObject() { return End('}'); }
JsonWriter& JsonWriter::BeginArray(bool inlineLayout) { return Begin(false, inlineLayout, '['); }
JsonWriter& JsonWriter::EndArray() { return End(']'); }

JsonWriter& JsonWriter::String(std::string_view utf8) {
  BeforeValue();
  AppendJsonQuote(out_, utf8);
  return *this;
}
JsonWriter& JsonWriter::String(const WCHAR* s, std::size_t n) {
  BeforeValue();
  AppendJsonQuote(out_, s, n, drain_);
  return *this;
}
JsonWriter& JsonWriter::Path(std::string_view bytes) {
  BeforeValue();
  AppendJsonQuotePath(out_, IsStandardInputCopy(bytes) ? std::string_view("-") : bytes);
  return *this;
}
JsonWriter& JsonWriter::Int(long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}
JsonWriter& JsonWriter::Bool(bool v) { return Raw(v ? "true" : "false"); }
JsonWriter& JsonWriter::Null() { return Raw("null"); }

// The separator is already written on return, so the caller must append exactly one JSON value.
std::string& JsonWriter::RawValue() {
  BeforeValue();
  return out_;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace host
