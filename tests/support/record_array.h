// The host's side of a record array (VariableRecord, plugin/host_interfaces.h): the host owns the
// records and everything in them, so this holder allocates the names as BSTRs and frees them,
// and clears every value, when it goes. Used by the tests, the benchmarks and the fuzz targets
// that drive a navigator as a host does.
//
//   tv::test::RecordArray recs({u"SUBJECT", u"BODY"});
//   nav->GetValues(0, 0, 0, recs.count(), recs.data());
//   recs.SetText(0, u"New subject");  // a value for SetValues
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "plugin/host_interfaces.h"

namespace tv::test {

class RecordArray {
 public:
  RecordArray() = default;
  // One record per attribute name, all in `block`, values VT_EMPTY.
  explicit RecordArray(const std::vector<std::u16string>& attributes, const char16_t* block = u"MSG");
  ~RecordArray();
  RecordArray(const RecordArray&) = delete;
  RecordArray& operator=(const RecordArray&) = delete;

  // Adds a record; a null attribute or block is passed to the plug-in as a null BSTR.
  VariableRecord& Add(const char16_t* attribute, const char16_t* block = u"MSG");

  // Replaces the value of record i (clearing the old one).
  void SetText(std::size_t i, const std::u16string& text);
  void SetDate(std::size_t i, DATE date);
  void SetI4(std::size_t i, LONG value);

  VariableRecord* data() { return records_.data(); }
  LONG count() const { return static_cast<LONG>(records_.size()); }
  std::size_t size() const { return records_.size(); }
  VariableRecord& operator[](std::size_t i) { return records_[i]; }
  const VariableRecord& operator[](std::size_t i) const { return records_[i]; }
  auto begin() { return records_.begin(); }
  auto end() { return records_.end(); }
  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

 private:
  std::vector<VariableRecord> records_;
};

}  // namespace tv::test
