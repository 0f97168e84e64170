// What DllRegisterServer and DllUnregisterServer do.
//
// Registering: the proxy/stub part (its failure ends the work and is the result); the messaging
// client-routing value "Trelvane.dll" = "Microsoft Outlook" under HKLM\SOFTWARE\Microsoft\Windows
// Messaging Subsystem\MSMapiApps (its failure changes nothing); the two classes from their
// registry scripts and the type library, whose result is the result. Unregistering undoes the
// same in the same order; only the classes' and the type library's result counts.
#pragma once
#include "win32.h"

namespace trelvane {
HRESULT RegisterModule();
HRESULT UnregisterModule();

// The client-routing key, value name and data.
extern const WCHAR kClientRoutingKey[];
extern const WCHAR kClientRoutingValueName[];
extern const WCHAR kClientRoutingValueData[];
}  // namespace trelvane
