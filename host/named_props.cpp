#include "host/named_props.h"

#include <cstdio>
#include <cstring>

#include "host/json.h"
#include "host/text.h"
#include "tv/owners.h"

namespace host {
namespace {

// The property sets of [MS-OXPROPS] with names of their own. Most are {000620xx-0000-0000-C000-
// 000000000046}.
struct SetRow {
  GUID guid;
  const char* name;
};
constexpr GUID Ole(ULONG data1) { return GUID{data1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}; }
const SetRow kSets[] = {
    {Ole(0x00020328), "PS_MAPI"},
    {Ole(0x00020329), "PS_PUBLIC_STRINGS"},
    {Ole(0x00020386), "PS_INTERNET_HEADERS"},
    {Ole(0x00062002), "PSETID_Appointment"},
    {Ole(0x00062003), "PSETID_Task"},
    {Ole(0x00062004), "PSETID_Address"},
    {Ole(0x00062008), "PSETID_Common"},
    {Ole(0x0006200A), "PSETID_Log"},
    {Ole(0x0006200E), "PSETID_Note"},
    {Ole(0x00062013), "PSETID_Report"},
    {Ole(0x00062014), "PSETID_Remote"},
    {Ole(0x00062040), "PSETID_Sharing"},
    {Ole(0x00062041), "PSETID_PostRss"},
    {{0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}}, "PSETID_Meeting"},
    {{0x41F28F13, 0x83F4, 0x4114, {0xA5, 0x84, 0xEE, 0xDB, 0x5A, 0x6B, 0x0B, 0xFF}}, "PSETID_Messaging"},
    {{0x4442858E, 0xA9E3, 0x4E80, {0xB9, 0x00, 0x31, 0x7A, 0x21, 0x0C, 0xC1, 0x5B}}, "PSETID_UnifiedMessaging"},
    {{0x71035549, 0x0739, 0x4DCB, {0x91, 0x63, 0x00, 0xF0, 0x58, 0x0D, 0xBB, 0xDF}}, "PSETID_AirSync"},
    {{0x11000E07, 0xB51B, 0x40D6, {0xAF, 0x21, 0xCA, 0xA8, 0x5E, 0xDA, 0xB1, 0xD0}}, "PSETID_CalendarAssistant"},
    {{0x96357F7F, 0x59E1, 0x47D0, {0x99, 0xA7, 0x46, 0x51, 0x5C, 0x18, 0x3B, 0x54}}, "PSETID_Attachment"},
    {{0x23239608, 0x685D, 0x4732, {0x9C, 0x55, 0x4C, 0x95, 0xCB, 0x4E, 0x8E, 0x33}}, "PSETID_XmlExtractedEntities"},
};

// The canonical names of common numbered properties, by set and number.
struct LidRow {
  const char* set;
  ULONG lid;
  const char* name;
};
const LidRow kLids[] = {
    {"PSETID_Appointment", 0x8201, "PidLidAppointmentSequence"},
    {"PSETID_Appointment", 0x8205, "PidLidBusyStatus"},
    {"PSETID_Appointment", 0x8207, "PidLidAppointmentAuxiliaryFlags"},
    {"PSETID_Appointment", 0x8208, "PidLidLocation"},
    {"PSETID_Appointment", 0x820D, "PidLidAppointmentStartWhole"},
    {"PSETID_Appointment", 0x820E, "PidLidAppointmentEndWhole"},
    {"PSETID_Appointment", 0x8213, "PidLidAppointmentDuration"},
    {"PSETID_Appointment", 0x8214, "PidLidAppointmentColor"},
    {"PSETID_Appointment", 0x8215, "PidLidAppointmentSubType"},
    {"PSETID_Appointment", 0x8216, "PidLidAppointmentRecur"},
    {"PSETID_Appointment", 0x8217, "PidLidAppointmentStateFlags"},
    {"PSETID_Appointment", 0x8218, "PidLidResponseStatus"},
    {"PSETID_Appointment", 0x8223, "PidLidRecurring"},
    {"PSETID_Appointment", 0x8224, "PidLidIntendedBusyStatus"},
    {"PSETID_Appointment", 0x8229, "PidLidFInvited"},
    {"PSETID_Appointment", 0x8231, "PidLidRecurrenceType"},
    {"PSETID_Appointment", 0x8232, "PidLidRecurrencePattern"},
    {"PSETID_Appointment", 0x8234, "PidLidTimeZoneDescription"},
    {"PSETID_Appointment", 0x8235, "PidLidClipStart"},
    {"PSETID_Appointment", 0x8236, "PidLidClipEnd"},
    {"PSETID_Appointment", 0x825E, "PidLidAppointmentTimeZoneDefinitionStartDisplay"},
    {"PSETID_Appointment", 0x825F, "PidLidAppointmentTimeZoneDefinitionEndDisplay"},
    {"PSETID_Appointment", 0x8260, "PidLidAppointmentTimeZoneDefinitionRecur"},
    {"PSETID_Task", 0x8101, "PidLidTaskStatus"},
    {"PSETID_Task", 0x8102, "PidLidPercentComplete"},
    {"PSETID_Task", 0x8104, "PidLidTaskStartDate"},
    {"PSETID_Task", 0x8105, "PidLidTaskDueDate"},
    {"PSETID_Task", 0x810F, "PidLidTaskDateCompleted"},
    {"PSETID_Task", 0x811C, "PidLidTaskComplete"},
    {"PSETID_Address", 0x8005, "PidLidFileUnder"},
    {"PSETID_Address", 0x8006, "PidLidFileUnderId"},
    {"PSETID_Address", 0x8080, "PidLidEmail1DisplayName"},
    {"PSETID_Address", 0x8082, "PidLidEmail1AddressType"},
    {"PSETID_Address", 0x8083, "PidLidEmail1EmailAddress"},
    {"PSETID_Address", 0x8084, "PidLidEmail1OriginalDisplayName"},
    {"PSETID_Address", 0x8085, "PidLidEmail1OriginalEntryId"},
    {"PSETID_Common", 0x8501, "PidLidReminderDelta"},
    {"PSETID_Common", 0x8502, "PidLidReminderTime"},
    {"PSETID_Common", 0x8503, "PidLidReminderSet"},
    {"PSETID_Common", 0x8506, "PidLidPrivate"},
    {"PSETID_Common", 0x850E, "PidLidAgingDontAgeMe"},
    {"PSETID_Common", 0x8510, "PidLidSideEffects"},
    {"PSETID_Common", 0x8514, "PidLidSmartNoAttach"},
    {"PSETID_Common", 0x8516, "PidLidCommonStart"},
    {"PSETID_Common", 0x8517, "PidLidCommonEnd"},
    {"PSETID_Common", 0x8518, "PidLidTaskMode"},
    {"PSETID_Common", 0x8520, "PidLidVerbStream"},
    {"PSETID_Common", 0x8524, "PidLidVerbResponse"},
    {"PSETID_Common", 0x8530, "PidLidFlagRequest"},
    {"PSETID_Common", 0x8535, "PidLidBilling"},
    {"PSETID_Common", 0x8539, "PidLidCompanies"},
    {"PSETID_Common", 0x853A, "PidLidContacts"},
    {"PSETID_Common", 0x8552, "PidLidCurrentVersion"},
    {"PSETID_Common", 0x8554, "PidLidCurrentVersionName"},
    {"PSETID_Common", 0x8560, "PidLidReminderSignalTime"},
    {"PSETID_Common", 0x8580, "PidLidInternetAccountName"},
    {"PSETID_Common", 0x8581, "PidLidInternetAccountStamp"},
    {"PSETID_Common", 0x8582, "PidLidUseTnef"},
    {"PSETID_Common", 0x85A0, "PidLidToDoOrdinalDate"},
    {"PSETID_Common", 0x85A1, "PidLidToDoSubOrdinal"},
    {"PSETID_Common", 0x85A4, "PidLidToDoTitle"},
    {"PSETID_Common", 0x85BF, "PidLidValidFlagStringProof"},
    {"PSETID_Common", 0x85C0, "PidLidFlagString"},
    {"PSETID_Log", 0x8700, "PidLidLogType"},
    {"PSETID_Log", 0x8706, "PidLidLogStart"},
    {"PSETID_Log", 0x8708, "PidLidLogEnd"},
    {"PSETID_Note", 0x8B00, "PidLidNoteColor"},
    {"PSETID_Meeting", 0x0003, "PidLidGlobalObjectId"},
    {"PSETID_Meeting", 0x0023, "PidLidCleanGlobalObjectId"},
};

std::string GuidBraced(const GUID& g) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

std::map<ULONG, NamedProp> NamedPropsOf(IMAPIProp* prop, const std::vector<ULONG>& tags) {
  std::map<ULONG, NamedProp> out;
  std::vector<ULONG> ids;
  for (ULONG t : tags)
    if (PROP_ID(t) >= 0x8000 && PROP_ID(t) != 0xFFFF) ids.push_back(PROP_ID(t));
  if (ids.empty() || !prop) return out;
  tv::UniqueMapiBuffer<SPropTagArray> list;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(ids.size())), list.put_void())) || !list)
    return out;
  list->cValues = static_cast<ULONG>(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) list->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, ids[i]);
  LPSPropTagArray asked = list.get();
  ULONG count = 0;
  tv::UniqueMapiBuffer<LPMAPINAMEID> names;
  HRESULT hr = prop->GetNamesFromIDs(&asked, nullptr, 0, &count, names.put());
  if (FAILED(hr) || !names) return out;
  for (ULONG i = 0; i < count && i < ids.size(); ++i) {
    const MAPINAMEID* n = names.get()[i];
    if (!n || !n->lpguid) continue;
    NamedProp p;
    p.guid = *n->lpguid;
    p.isString = n->ulKind == MNID_STRING;
    if (p.isString) {
      const WCHAR* w = n->Kind.lpwstrName;
      std::size_t len = 0;
      while (w && w[len]) ++len;
      p.name = w ? Narrow(w, len) : std::string();
    } else {
      p.lid = static_cast<ULONG>(n->Kind.lID);
    }
    out[ids[i]] = std::move(p);
  }
  return out;
}

std::string PropertySetName(const GUID& guid) {
  for (const SetRow& s : kSets)
    if (SameGuid(s.guid, guid)) return s.name;
  return std::string();
}

std::string NamedLabel(const NamedProp& p) {
  std::string set = PropertySetName(p.guid);
  if (set.empty()) set = GuidBraced(p.guid);
  if (!p.isString) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ":0x%04X", static_cast<unsigned>(p.lid));
    return set + buf;
  }
  std::string s = set + ":\"";
  for (char c : p.name) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

std::string CanonicalNamedName(const NamedProp& p) {
  const std::string set = PropertySetName(p.guid);
  if (set.empty()) return std::string();
  if (p.isString) {
    if (set == "PS_PUBLIC_STRINGS" && p.name == "Keywords") return "PidNameKeywords";
    return std::string();
  }
  for (const LidRow& r : kLids)
    if (r.lid == p.lid && set == r.set) return r.name;
  return std::string();
}

void NamedPropJson(JsonWriter& j, const NamedProp& p) {
  const std::string set = PropertySetName(p.guid), canonical = CanonicalNamedName(p);
  j.BeginObject(true).Member("label", NamedLabel(p)).Key("set");
  if (set.empty()) j.Null();
  else j.String(set);
  j.Member("guid", GuidBraced(p.guid));
  if (p.isString) j.Member("name", p.name);
  else j.MemberInt("id", p.lid);
  j.Key("canonical");
  if (canonical.empty()) j.Null();
  else j.String(canonical);
  j.EndObject();
}

}  // namespace host
