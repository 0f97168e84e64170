// Names of named properties (property ids 0x8000 and up) for `props`: the property set and the
// name or number each id stands for in the message's named-property map, read through the
// messaging layer (GetNamesFromIDs), with the names of the well-known property sets and the
// canonical names of their common properties ([MS-OXPROPS]).
//
//   PSETID_Appointment:0x820D   PidLidAppointmentStartWhole
//   PS_INTERNET_HEADERS:"x-mailer"
//   {12345678-...}:0x0001        (a set without a well-known name: its GUID)
#pragma once
#include "win32.h"

#include <map>
#include <string>
#include <vector>

namespace host {

class JsonWriter;

struct NamedProp {
  GUID guid{};
  bool isString = false;
  ULONG lid = 0;      // the number, for a numbered name
  std::string name;   // the name, for a string name (UTF-8)
};

// The names of the ids of `tags` that are 0x8000 or above, by property id; an id the map does
// not name is left out.
std::map<ULONG, NamedProp> NamedPropsOf(IMAPIProp* prop, const std::vector<ULONG>& tags);
// "PSETID_Common", "PS_INTERNET_HEADERS", ...; empty for a set without a well-known name.
std::string PropertySetName(const GUID& guid);
// "SET:0x820D" or "SET:\"name\"", SET the set's name or else its GUID in braces (the name's
// quotes and backslashes escaped with a backslash).
std::string NamedLabel(const NamedProp& p);
// "PidLidAppointmentStartWhole", ... for the common ones; empty otherwise.
std::string CanonicalNamedName(const NamedProp& p);
// {"label", "set", "guid", "id" or "name", "canonical"} as an inline object.
void NamedPropJson(JsonWriter& j, const NamedProp& p);

}  // namespace host
