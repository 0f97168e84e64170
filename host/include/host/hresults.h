// Names and plain sentences for the results the host tool reports.
#pragma once
#include "win32.h"

#include <string>

namespace host {

// The open of a message file answers these two for a file that is in use or may not be
// written, and for every other failure to open the file or its message.
constexpr HRESULT kMsgAccess = static_cast<HRESULT>(0x8004020B);
constexpr HRESULT kMsgOpen = static_cast<HRESULT>(0x80040229);

// The symbolic name of a result ("E_POINTER", "STG_E_SHAREVIOLATION", ...), or an empty text
// when the tool does not know it.
std::string HresultName(HRESULT hr);
// A plain sentence for a result, without a final full stop ("the file is in use by another
// program"); for a result the tool does not know, a sentence naming its facility.
std::string HresultSentence(HRESULT hr);
// "0x80040229 E_MSG_OPEN: <sentence>" (the name is left out when unknown).
std::string DescribeHresult(HRESULT hr);

}  // namespace host
