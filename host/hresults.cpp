/*
 * Turns a result code into text by looking it up in one static table, with a fallback built from
 * the code's facility bits. HresultName and HresultSentence each search the table through Find,
 * and DescribeHresult joins their answers behind the hex value to form the line shown to the user.
 * Nothing here keeps state or reports an error of its own: an unknown code simply has no name and
 * gets a more general sentence.
 */
#include "host/hresults.h"

#include "host/values.h"

namespace host {
namespace {

// One table row. The strings are literals, so a pointer to a row or to its text stays valid for
// the whole run.
struct Known {
  // Unsigned, so that failure codes, which have the top bit set, can be written as plain hex
  // literals such as 0x80040229.
  ULONG code;
  const char* name;
  // Starts in lower case and has no final full stop, because callers place it after a colon and
  // may append more text, such as a reason in brackets.
  const char* sentence;
};

// Rows are found by exact code and need no sorting, but a code should appear once, since the first
// match wins. The STG_E_ constants are cast because they are signed HRESULTs, and a negative value
// may not be narrowed to ULONG inside braces. The rows for 0x8004020B and 0x80040229 carry the
// same values as kMsgAccess and kMsgOpen in the header, which ExplainOpenFailure tests, so keep
// them in step. Success codes belong here too when plain "succeeded" would hide something, as with
// S_FALSE and MAPI_W_ERRORS_RETURNED.
const Known kKnown[] = {
    {0x00000000, "S_OK", "the operation succeeded"},
    {0x00000001, "S_FALSE", "the operation succeeded with a negative answer"},
    {0x8004020B, "E_MSG_ACCESS", "the file is in use by another program, or it may not be written"},
    {0x80040229, "E_MSG_OPEN", "the file could not be opened as a message"},
    {0x80004001, "E_NOTIMPL", "the operation is not implemented"},
    {0x80004002, "E_NOINTERFACE", "the object does not offer the interface asked for"},
    {0x80004003, "E_POINTER", "a required pointer was null"},
    {0x80004004, "E_ABORT", "the operation was aborted"},
    {0x80004005, "E_FAIL", "the operation failed"},
    {0x8000FFFF, "E_UNEXPECTED", "an unexpected failure occurred"},
    {0x80070005, "E_ACCESSDENIED", "access is denied"},
    {0x80070006, "E_HANDLE", "the handle is not valid"},
    {0x8007000E, "E_OUTOFMEMORY", "there is not enough memory"},
    {0x80070057, "E_INVALIDARG", "an argument is not valid"},
    {0x80070002, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", "the file does not exist"},
    {0x80070003, "HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)", "the folder does not exist"},
    {0x80070020, "HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)", "the file is in use by another program"},
    {0x80070021, "HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION)", "a part of the file is locked by another program"},
    {0x8007007A, "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)", "a path or text is too long"},
    {0x8007007E, "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)", "the module could not be loaded"},
    {0x8007007F, "HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)", "the module lacks an entry point the host needs"},
    {0x800703F1, "HRESULT_FROM_WIN32(ERROR_BADDB)",
     "a registry file holds lines the registry cannot read, so it was left unchanged (correct or remove the lines)"},
    {0x800703F2, "HRESULT_FROM_WIN32(ERROR_BADKEY)", "the registry key is not valid"},
    {0x800703F3, "HRESULT_FROM_WIN32(ERROR_CANTOPEN)", "the registry could not be opened"},
    {0x800703F4, "HRESULT_FROM_WIN32(ERROR_CANTREAD)", "the registry could not be read"},
    {0x800703F5, "HRESULT_FROM_WIN32(ERROR_CANTWRITE)", "the registry could not be written"},
    {0x80040110, "CLASS_E_NOAGGREGATION", "the class cannot be aggregated"},
    {0x80040111, "CLASS_E_CLASSNOTAVAILABLE", "the module does not serve this class"},
    {0x80040150, "REGDB_E_READREGDB", "the registry could not be read"},
    {0x80040154, "REGDB_E_CLASSNOTREG", "the class is not registered (run `trelvane register` first)"},
    {0x800401F0, "CO_E_NOTINITIALIZED", "COM is not initialised on this thread"},
    {0x800401F8, "CO_E_DLLNOTFOUND", "the registered module file could not be found or loaded"},
    {0x800401F9, "CO_E_ERRORINDLL", "the registered module file is not a valid module"},
    {0x8002801C, "TYPE_E_REGISTRYACCESS", "the type library could not be registered"},
    {0x8002801D, "TYPE_E_LIBNOTREGISTERED", "the type library is not registered"},
    {0x80029C4A, "TYPE_E_CANTLOADLIBRARY", "the type library could not be loaded"},
    {static_cast<ULONG>(STG_E_INVALIDFUNCTION), "STG_E_INVALIDFUNCTION", "the storage operation is not valid"},
    {static_cast<ULONG>(STG_E_FILENOTFOUND), "STG_E_FILENOTFOUND", "the file does not exist"},
    {static_cast<ULONG>(STG_E_PATHNOTFOUND), "STG_E_PATHNOTFOUND", "the folder does not exist"},
    {static_cast<ULONG>(STG_E_TOOMANYOPENFILES), "STG_E_TOOMANYOPENFILES", "too many files are open"},
    {static_cast<ULONG>(STG_E_ACCESSDENIED), "STG_E_ACCESSDENIED", "access to the file is denied"},
    {static_cast<ULONG>(STG_E_INVALIDHANDLE), "STG_E_INVALIDHANDLE", "the file handle is not valid"},
    {static_cast<ULONG>(STG_E_INSUFFICIENTMEMORY), "STG_E_INSUFFICIENTMEMORY", "there is not enough memory"},
    {static_cast<ULONG>(STG_E_INVALIDPOINTER), "STG_E_INVALIDPOINTER", "a required pointer was not valid"},
    {static_cast<ULONG>(STG_E_DISKISWRITEPROTECTED), "STG_E_DISKISWRITEPROTECTED", "the disk is write-protected"},
    {static_cast<ULONG>(STG_E_SEEKERROR), "STG_E_SEEKERROR", "the file could not be positioned"},
    {static_cast<ULONG>(STG_E_WRITEFAULT), "STG_E_WRITEFAULT", "the file could not be written"},
    {static_cast<ULONG>(STG_E_READFAULT), "STG_E_READFAULT", "the file could not be read"},
    {static_cast<ULONG>(STG_E_SHAREVIOLATION), "STG_E_SHAREVIOLATION", "the file is in use by another program"},
    {static_cast<ULONG>(STG_E_LOCKVIOLATION), "STG_E_LOCKVIOLATION", "the file is locked by another program"},
    {static_cast<ULONG>(STG_E_FILEALREADYEXISTS), "STG_E_FILEALREADYEXISTS", "the file already exists, or it is not a compound file"},
    {static_cast<ULONG>(STG_E_INVALIDPARAMETER), "STG_E_INVALIDPARAMETER", "an argument is not valid"},
    {static_cast<ULONG>(STG_E_MEDIUMFULL), "STG_E_MEDIUMFULL", "the disk is full"},
    {static_cast<ULONG>(STG_E_ABNORMALAPIEXIT), "STG_E_ABNORMALAPIEXIT", "the compound file layer stopped abnormally"},
    {static_cast<ULONG>(STG_E_INVALIDHEADER), "STG_E_INVALIDHEADER", "the file is not a compound file"},
    {static_cast<ULONG>(STG_E_INVALIDNAME), "STG_E_INVALIDNAME", "the name is not valid"},
    {static_cast<ULONG>(STG_E_UNKNOWN), "STG_E_UNKNOWN", "the compound file layer met an unknown failure"},
    {static_cast<ULONG>(STG_E_INVALIDFLAG), "STG_E_INVALIDFLAG", "a flag is not valid"},
    {static_cast<ULONG>(STG_E_INUSE), "STG_E_INUSE", "the storage is in use"},
    {static_cast<ULONG>(STG_E_REVERTED), "STG_E_REVERTED", "the storage was reverted or closed"},
    {static_cast<ULONG>(STG_E_NOTCURRENT), "STG_E_NOTCURRENT", "the file was renamed, replaced or removed while it was open"},
    {static_cast<ULONG>(STG_E_CANTSAVE), "STG_E_CANTSAVE", "the storage could not be saved"},
    {static_cast<ULONG>(STG_E_DOCFILECORRUPT), "STG_E_DOCFILECORRUPT", "the compound file is damaged"},
    {static_cast<ULONG>(STG_E_DOCFILETOOLARGE), "STG_E_DOCFILETOOLARGE", "the compound file is too large"},
    {static_cast<ULONG>(STG_E_INCOMPLETE), "STG_E_INCOMPLETE", "the compound file is incomplete"},
    {0x80040102, "MAPI_E_NO_SUPPORT", "the messaging layer does not support this"},
    {0x80040103, "MAPI_E_BAD_CHARWIDTH", "the text width flags are not valid"},
    {0x80040105, "MAPI_E_STRING_TOO_LONG", "a text is too long"},
    {0x80040106, "MAPI_E_UNKNOWN_FLAGS", "a flag is not known"},
    {0x80040107, "MAPI_E_INVALID_ENTRYID", "an entry identifier is not valid"},
    {0x80040108, "MAPI_E_INVALID_OBJECT", "the object is not valid"},
    {0x80040109, "MAPI_E_OBJECT_CHANGED", "the object was changed meanwhile"},
    {0x8004010A, "MAPI_E_OBJECT_DELETED", "the object was deleted"},
    {0x8004010B, "MAPI_E_BUSY", "the messaging layer is busy"},
    {0x8004010D, "MAPI_E_NOT_ENOUGH_DISK", "the disk is full"},
    {0x8004010E, "MAPI_E_NOT_ENOUGH_RESOURCES", "there are not enough resources"},
    {0x8004010F, "MAPI_E_NOT_FOUND", "the property or object was not found"},
    {0x8004011B, "MAPI_E_CORRUPT_DATA", "the message data is damaged"},
    {0x8004041A, "MAPI_E_COMPUTED", "the property is computed and cannot be written"},
    {0x800404C0, "MAPI_E_INVALID_TYPE", "the property type is not valid"},
    {0x800404C1, "MAPI_E_TYPE_NO_SUPPORT", "the property type is not supported"},
    {0x800404C2, "MAPI_E_UNEXPECTED_TYPE", "the property has an unexpected type"},
    {0x800404C3, "MAPI_E_TOO_BIG", "the property is too large to fetch whole"},
    {0x80040605, "MAPI_E_NOT_INITIALIZED", "the messaging layer is not initialised"},
    {0x00040380, "MAPI_W_ERRORS_RETURNED", "the operation succeeded, but some properties could not be delivered"},
};

// A linear scan is enough for a table this small that is consulted when a message is being
// written. Null means the code is not listed, and both callers must handle that.
const Known* Find(HRESULT hr) {
  // Converted once so that the comparison is between unsigned values, matching the type of the
  // table's codes.
  const ULONG code = static_cast<ULONG>(hr);
  for (const Known& k : kKnown)
    if (k.code == code) return &k;
  return nullptr;
}

}  // namespace

// The empty text for an unknown code is what DescribeHresult tests to leave the name out.
std::string HresultName(HRESULT hr) {
  const Known* k = Find(hr);
  return k ? k->name : "";
}

std::string HresultSentence(HRESULT hr) {
  // The table comes before the general success test, so S_FALSE keeps its "negative answer"
  // sentence instead of the generic one.
  if (const Known* k = Find(hr)) return k->sentence;
  if (SUCCEEDED(hr)) return "the operation succeeded";
  // Bits 16 to 28 hold the facility; the mask drops the severity bit and the other flags above
  // them. For 0x80070018 the shift gives 0x8007 and the mask leaves 7, which is FACILITY_WIN32.
  const ULONG facility = (static_cast<ULONG>(hr) >> 16) & 0x1FFF;
  switch (facility) {
    // The low 16 bits are the original system error number, so 0x80070018 reads "the system
    // reported error 24".
    case FACILITY_WIN32: return "the system reported error " + std::to_string(HRESULT_CODE(hr));
    case FACILITY_STORAGE: return "the compound file layer reported a failure";
    // Codes in this facility are defined by each interface for itself, so the number alone cannot
    // say more than which side reported it.
    case FACILITY_ITF: return "the module or the messaging layer reported a failure";
    default: return "the operation failed";
  }
}

// A listed code gives "0x80040229 E_MSG_OPEN: the file could not be opened as a message"; an
// unlisted one such as 0x80070018 gives "0x80070018: the system reported error 24". The hex value
// is present in both cases, so a result can be identified even when the table does not know it.
std::string DescribeHresult(HRESULT hr) {
  std::string name = HresultName(hr);
  std::string s = HexHresult(hr);
  // The space is added together with the name, so an unnamed code is followed directly by the
  // colon.
  if (!name.empty()) s += " " + name;
  return s + ": " + HresultSentence(hr);
}

}  // namespace host
