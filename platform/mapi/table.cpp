// The table interface over a row source (attachment and recipient tables), and the table
// helpers HrQueryAllRows and FreeProws.
#include "msg_internal.h"

#include "tv/com_object.h"
#include "tv/owners.h"
#include "tv/seams/mapi.h"

#include <cstring>

namespace tv::mapi {
namespace {

// Presents a RowSource as an IMAPITable: the source gives the row count and fills the rows, while
// the table keeps the chosen columns, the current row and the bookmarks. The seek methods move
// pos_, and QueryRows starts there, has MakeRow fill each row for cols_, and then moves pos_ on.
// Searching, restricting, real sorting and collapsing are answered with MAPI_E_NO_SUPPORT.
// HrQueryAllRows works on a table through its interface alone, in a fixed order: set up, rewind,
// check the count, fetch. FreeProws and FreePadrlist release nested results, rows or entries first
// and the list last.
class Table final : public tv::com::Object<Table, IMAPITable> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Table, IMAPITable>(IID_IMAPITable), {}};
    return table;
  }

  Table(std::unique_ptr<RowSource> rows, const Columns& cols, ULONG flags)
      : Object(&g_liveObjects), rows_(std::move(rows)), cols_(cols), defaultCols_(cols), flags_(flags) {}

  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR* err) override {
    if (!err) return MAPI_E_INVALID_PARAMETER;
    *err = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPMAPIADVISESINK, ULONG* conn) override {
    if (conn) *conn = 0;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT STDMETHODCALLTYPE GetStatus(ULONG* status, ULONG* type) override {
    if (!status || !type) return MAPI_E_INVALID_PARAMETER;
    *status = TBLSTAT_COMPLETE;
    *type = TBLTYPE_SNAPSHOT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray tags, ULONG) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!tags || tags->cValues == 0) return MAPI_E_INVALID_PARAMETER;
      // Only the current set changes; defaultCols_ keeps the set given at creation, which
      // QueryColumns can still report.
      cols_.Assign(tags->aulPropTag, tags->cValues);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE QueryColumns(ULONG flags, LPSPropTagArray* out) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!out) return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      const auto& cols = (flags & 1 /* TBL_ALL_COLUMNS */) ? defaultCols_ : cols_;
      LPSPropTagArray arr = nullptr;
      // Room for at least one tag is allocated even when there are no columns; cValues still gives
      // the true number.
      HRESULT hr = MAPIAllocateBuffer(ULONG(CbNewSPropTagArray(cols.size() ? cols.size() : 1)), reinterpret_cast<LPVOID*>(&arr));
      if (FAILED(hr)) return hr;
      arr->cValues = ULONG(cols.size());
      for (std::size_t i = 0; i < cols.size(); ++i) arr->aulPropTag[i] = cols[i];
      *out = arr;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetRowCount(ULONG, ULONG* count) override {
    if (!count) return MAPI_E_INVALID_PARAMETER;
    *count = rows_->RowCount();
    return S_OK;
  }
  // Moves are clamped to the table and sought gives the distance really covered. In a table of 10
  // rows, 5 forward from row 8 stops at 10 and reports 2; 5 back from row 2 stops at 0 and reports
  // -2.
  HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK origin, LONG count, LONG* sought) override {
    if (sought) *sought = 0;
    LONG base;
    const LONG total = LONG(rows_->RowCount());
    if (origin == BOOKMARK_BEGINNING) base = 0;
    else if (origin == BOOKMARK_CURRENT) base = pos_;
    else if (origin == BOOKMARK_END) base = total;
    else if (IsBookmark(origin)) base = bookmarks_[origin - 3];
    else return MAPI_E_INVALID_BOOKMARK;
    LONG target = base + count;
    if (target < 0) target = 0;
    if (target > total) target = total;
    if (sought) *sought = target - base;
    pos_ = target;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG num, ULONG den) override {
    if (den == 0) return MAPI_E_INVALID_PARAMETER;
    const ULONGLONG total = rows_->RowCount();
    // The product is formed in 64 bits, as a row count times num may not fit in 32. With 10 rows,
    // 1/2 gives row 5, and a fraction above one stops at the end.
    pos_ = LONG(std::min<ULONGLONG>(total, total * num / den));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* row, ULONG* num, ULONG* den) override {
    // An empty table reports a denominator of 1, so that the caller's fraction never divides by
    // zero.
    if (!row || !num || !den) return MAPI_E_INVALID_PARAMETER;
    *row = ULONG(pos_);
    *num = ULONG(pos_);
    *den = rows_->RowCount() ? rows_->RowCount() : 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction, BOOKMARK, ULONG) override { return MAPI_E_NO_SUPPORT; }
  // A null restriction asks for all rows, which is what the table shows anyway, so it succeeds.
  HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction r, ULONG) override { return r ? MAPI_E_NO_SUPPORT : S_OK; }
  HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK* bk) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!bk) return MAPI_E_INVALID_PARAMETER;
      // A bookmark is the row number at this moment. Numbers 0 to 2 are the predefined bookmarks,
      // so the first one made here is 3, the second 4.
      bookmarks_.push_back(pos_);
      *bk = BOOKMARK(bookmarks_.size() - 1 + 3);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK bk) override {
    // Nothing is removed from bookmarks_, because the numbers are indexes into it and erasing one
    // would shift those handed out later.
    return (bk <= BOOKMARK_END || IsBookmark(bk)) ? S_OK : MAPI_E_INVALID_BOOKMARK;
  }
  HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet sort, ULONG) override {
    // An empty sort order is accepted, since it asks for nothing beyond the order of the row
    // source.
    return (!sort || sort->cSorts == 0) ? S_OK : MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet* out) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!out) return MAPI_E_INVALID_PARAMETER;
      LPSSortOrderSet s = nullptr;
      HRESULT hr = MAPIAllocateBuffer(sizeof(SSortOrderSet), reinterpret_cast<LPVOID*>(&s));
      if (FAILED(hr)) return hr;
      // All zero means no sort columns, which is true of this table at all times. The caller owns
      // the buffer.
      std::memset(s, 0, sizeof *s);
      *out = s;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE QueryRows(LONG count, ULONG flags, LPSRowSet* out) override {
    return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
      if (!out) return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      auto& s = tv::seams::mapi();
      // The hook sees the requested count, and any result but S_OK ends the call before a row is
      // built or the position moves.
      if (s.QueryRows) {
        HRESULT hr = s.QueryRows(count);
        if (hr != S_OK) return hr;
      }
      const LONG total = LONG(rows_->RowCount());
      LONG first, last;
      // A negative count reads the rows before the current one, still in ascending order. From row
      // 5, -10 gives rows 0 to 4. The sums are made in 64 bits because HrQueryAllRows passes the
      // largest LONG, which would overflow once pos_ is above 0.
      if (count >= 0) {
        first = pos_;
        last = LONG(std::min<LONGLONG>(total, LONGLONG(pos_) + count));
      } else {
        first = LONG(std::max<LONGLONG>(0, LONGLONG(pos_) + count));
        last = pos_;
      }
      const ULONG n = ULONG(last > first ? last - first : 0);
      tv::UniqueRowSet set;  // the rows made so far go with it on any failure
      HRESULT hr = MAPIAllocateBuffer(ULONG(CbNewSRowSet(n ? n : 1)), set.put_void());
      if (FAILED(hr)) return hr;
      // cRows grows only after a row is complete, so cleaning up after a failure never walks into
      // entries that were not filled.
      set->cRows = 0;
      for (ULONG i = 0; i < n; ++i) {
        SRow& row = set->aRow[i];
        // The buffer is not known to be zeroed, so each row starts from a clean state before the
        // source fills it.
        std::memset(&row, 0, sizeof row);
        hr = rows_->MakeRow(ULONG(first) + i, cols_, flags_, row);
        if (FAILED(hr)) return hr;
        set->cRows = i + 1;
      }
      // The position moves only once every row was made, so a failed call can be repeated from the
      // same place. A backward read leaves it at the first row returned, so the next one continues
      // further back.
      if (!(flags & TBL_NOADVANCE)) pos_ = count >= 0 ? last : first;
      *out = set.detach();
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Abort() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet* rows, ULONG* more) override {
    if (rows) *rows = nullptr;
    if (more) *more = 0;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE CollapseRow(ULONG, LPBYTE, ULONG, ULONG* count) override {
    if (count) *count = 0;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE WaitForCompletion(ULONG, ULONG, ULONG* status) override {
    if (status) *status = TBLSTAT_COMPLETE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCollapseState(ULONG, ULONG, LPBYTE, ULONG* cb, LPBYTE* state) override {
    if (cb) *cb = 0;
    if (state) *state = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK* bk) override {
    if (bk) *bk = BOOKMARK_BEGINNING;
    return MAPI_E_NO_SUPPORT;
  }

 private:
  // The lower bound is tested first, since bk - 3 is unsigned and would wrap for the predefined
  // values. With two bookmarks made, 3 and 4 pass and 5 does not.
  bool IsBookmark(BOOKMARK bk) const { return bk >= 3 && bk - 3 < bookmarks_.size(); }

  std::unique_ptr<RowSource> rows_;
  Columns cols_;
  Columns defaultCols_;
  ULONG flags_;
  // Runs from 0 to the row count; the count itself means past the last row, where a forward read
  // returns an empty set.
  LONG pos_ = 0;
  std::vector<LONG> bookmarks_;
};

}  // namespace

// The row source is used up either way: the table owns it on success, and it is destroyed with the
// parameter when the allocation fails.
HRESULT CreateTable(std::unique_ptr<RowSource> rows, const Columns& defaultCols, ULONG flags, IMAPITable** out) {
  auto* t = new (std::nothrow) Table(std::move(rows), defaultCols, flags);
  if (!t) return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = t;
  return S_OK;
}

}  // namespace tv::mapi

extern "C" {

// Leaves its mark on the table: the columns stay as set here, and the position ends wherever the
// final QueryRows puts it.
HRESULT STDAPICALLTYPE HrQueryAllRows(LPMAPITABLE table, LPSPropTagArray tags, LPSRestriction restriction,
                                      LPSSortOrderSet sort, LONG crowsMax, LPSRowSet* rows) {
  return tv::com::NoThrow(MAPI_E_NOT_ENOUGH_MEMORY, [&]() -> HRESULT {
    if (!rows) return MAPI_E_INVALID_PARAMETER;
    *rows = nullptr;
    if (!table) return MAPI_E_INVALID_PARAMETER;
    auto& s = tv::seams::mapi();
    // The hook can end the call before the table is touched.
    if (s.HrQueryAllRows) {
      HRESULT hr = s.HrQueryAllRows(table);
      if (hr != S_OK) return hr;
    }
    HRESULT hr;
    // TBL_BATCH lets a table put the work off, so an error in the set-up may only show in a later
    // call; each result below is checked for that reason.
    if (tags && FAILED(hr = table->SetColumns(tags, TBL_BATCH))) return hr;
    if (restriction && FAILED(hr = table->Restrict(restriction, TBL_BATCH))) return hr;
    if (sort && FAILED(hr = table->SortTable(sort, TBL_BATCH))) return hr;
    // Without the rewind, a table that was already partly read would return only its remaining
    // rows.
    if (FAILED(hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return hr;
    // The limit refuses, it does not cut short: with crowsMax 100, 100 rows are returned and 101
    // give MAPI_E_TABLE_TOO_BIG. Zero or a negative value sets no limit.
    if (crowsMax > 0) {
      ULONG count = 0;
      if (FAILED(hr = table->GetRowCount(0, &count))) return hr;
      if (count > ULONG(crowsMax)) return MAPI_E_TABLE_TOO_BIG;
    }
    return table->QueryRows(0x7FFFFFFF, 0, rows);
  });
}

void STDAPICALLTYPE FreeProws(LPSRowSet rows) {
  if (!rows) return;
  // Each row's properties are a separate allocation reached only through the set, so they must go
  // before the set itself.
  for (ULONG i = 0; i < rows->cRows; ++i) MAPIFreeBuffer(rows->aRow[i].lpProps);
  MAPIFreeBuffer(rows);
}

// The same two-level release as FreeProws, for address lists: the property array of each entry,
// then the list. Null is accepted and does nothing.
void STDAPICALLTYPE FreePadrlist(LPADRLIST list) {
  if (!list) return;
  for (ULONG i = 0; i < list->cEntries; ++i) MAPIFreeBuffer(list->aEntries[i].rgPropVals);
  MAPIFreeBuffer(list);
}

}  // extern "C"
