/*
 * Builds and frees the strings and values that a host lends to a plug-in in its records. Setters
 * clear the old value before storing a new one, so a string it held is released.
 */
#include "record_array.h"

#include <cstring>

namespace tv::test {

RecordArray::RecordArray(const std::vector<std::u16string>& attributes, const char16_t* block) {
  records_.reserve(attributes.size());
  for (const auto& a : attributes) Add(a.c_str(), block);
}

RecordArray::~RecordArray() {
  for (VariableRecord& r : records_) {
    SysFreeString(r.attribute);
    SysFreeString(r.block);
    VariantClear(&r.value);
  }
}

VariableRecord& RecordArray::Add(const char16_t* attribute, const char16_t* block) {
  VariableRecord r;
  std::memset(&r, 0, sizeof r);
  r.attribute = attribute ? SysAllocString(attribute) : nullptr;
  r.block = block ? SysAllocString(block) : nullptr;
  VariantInit(&r.value);
  // The vector's copy takes over the strings, which the destructor frees. The returned reference
  // lasts only until a later Add reallocates.
  records_.push_back(r);
  return records_.back();
}

void RecordArray::SetText(std::size_t i, const std::u16string& text) {
  VARIANT& v = records_[i].value;
  VariantClear(&v);
  v.vt = VT_BSTR;
  // The explicit length keeps embedded NULs.
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

void RecordArray::SetDate(std::size_t i, DATE date) {
  VARIANT& v = records_[i].value;
  VariantClear(&v);
  v.vt = VT_DATE;
  v.date = date;
}

void RecordArray::SetI4(std::size_t i, LONG value) {
  VARIANT& v = records_[i].value;
  VariantClear(&v);
  v.vt = VT_I4;
  v.lVal = value;
}

}  // namespace tv::test
