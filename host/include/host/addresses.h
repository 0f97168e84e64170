// The addresses of a message: its sender, the party it was sent on behalf of, and its
// recipients (To, Cc, Bcc), each with its display name, address type, stored address and the
// SMTP address that belongs to it, read through the messaging layer. `recipients`, `info` and
// the conversion to mail build on this one reading, so they all name the same people the same
// way.
//
//   MessageAddresses a;
//   HRESULT hr = ReadAddresses(message, &a);    // any IMessage, an embedded one included
//   for (const Recipient& r : a.recipients)
//     use(KindName(r.kind), r.name, r.smtp);    // r.smtp empty: no SMTP address is known
//
// Where the SMTP address comes from, first found wins:
//   1. the SMTP property: PR_SMTP_ADDRESS for a recipient, PR_SENDER_SMTP_ADDRESS for the
//      sender, PR_SENT_REPRESENTING_SMTP_ADDRESS for the party sent on behalf of;
//   2. the stored address (PR_EMAIL_ADDRESS, PR_SENDER_EMAIL_ADDRESS,
//      PR_SENT_REPRESENTING_EMAIL_ADDRESS) when the address type is SMTP;
//   3. the entry id (PR_ENTRYID, PR_SENDER_ENTRYID, PR_SENT_REPRESENTING_ENTRYID) when it is a
//      one-off entry id of address type SMTP (it holds name, type and address itself);
//   4. the message's transport headers (PR_TRANSPORT_MESSAGE_HEADERS): for a recipient the
//      mailbox of its display name (looked for in the header of its kind first: To, Cc, Bcc,
//      then in the others), for the sender the Sender header's mailbox of its name, else the From
//      header's; the party sent on behalf of is the author, the From header's mailbox. A header
//      that holds a single mailbox gives it to the author, and to the sender too when the
//      message names sender and author alike (not sent on behalf of another).
// An address that is not SMTP (an Exchange DN, say) is never taken for an SMTP address.
// Texts are UTF-8; display names from the headers are decoded (RFC 2047 encoded words).
#pragma once
#include "win32.h"

#include <string>
#include <string_view>
#include <vector>

namespace host {

class JsonWriter;

enum class AddressRole { kSender, kSentRepresenting, kRecipient };
enum class AddressSource { kNone, kSmtpProperty, kEmailAddress, kEntryId, kHeaders };
// PR_RECIPIENT_TYPE without its flag bits: MAPI_ORIG 0, MAPI_TO 1, MAPI_CC 2, MAPI_BCC 3.
enum class RecipientKind { kOriginator, kTo, kCc, kBcc, kOther, kMissing };

struct Address {
  AddressRole role = AddressRole::kRecipient;
  bool present = false;   // the message names this party at all (a name, type, address or id)
  std::string name;       // display name
  std::string addrType;   // address type as stored ("SMTP", "EX", ...), empty when absent
  std::string email;      // the stored address (for type EX an X.500 distinguished name)
  std::string smtp;       // the SMTP address, empty when none is known
  AddressSource source = AddressSource::kNone;
  std::string header;     // kHeaders: the header it came from ("From", "To", ...)
};

struct Recipient : Address {
  ULONG rowId = 0;         // the recipient's number in the message (PR_ROWID)
  LONG recipientType = 0;  // PR_RECIPIENT_TYPE as stored (flags included)
  RecipientKind kind = RecipientKind::kMissing;
};

struct MessageAddresses {
  Address sender;            // PR_SENDER_*
  Address sentRepresenting;  // PR_SENT_REPRESENTING_*
  std::vector<Recipient> recipients;  // in the order of the recipient table
  bool hasHeaders = false;   // the message keeps transport headers
};

// Reads the addresses of `msg`; the recipients through its recipient table (GetRecipientTable).
// A failure to read the table is the answer (the sender and the party sent on behalf of are
// read before it, and stay filled).
HRESULT ReadAddresses(IMessage* msg, MessageAddresses* out);

// "To", "Cc", "Bcc", "Originator", "Other", "(none)".
const char* KindName(RecipientKind kind);
// The property or header that gave the SMTP address: "PR_SMTP_ADDRESS", "PR_SENDER_EMAIL_ADDRESS",
// "PR_ENTRYID", ..., "PR_TRANSPORT_MESSAGE_HEADERS"; empty for kNone.
std::string SourceName(const Address& a);
// The members of one address for a JSON object the caller has begun: "name", "address_type",
// "email_address", "smtp_address", "smtp_source" (each null when absent), "smtp_header" with
// the headers as source, and for a recipient first "kind", "recipient_type" and "row_id".
void AddressMembers(JsonWriter& j, const Address& a);
void RecipientMembers(JsonWriter& j, const Recipient& r);
// "sender" and "sent_representing" (objects of AddressMembers, or null when the message names
// no such party) and "recipients" (an array of RecipientMembers objects).
void AddressesJson(JsonWriter& j, const MessageAddresses& a);
// One line's text: `Name <smtp>`, or the stored address with its type when no SMTP address is
// known (`Name [EX /O=...]`), and "(from the transport headers)" after one found there. The
// text is made safe for a terminal.
std::string AddressText(const Address& a);

// A text property read whole (through a stream when it is too large for a single fetch), as
// UTF-8; false when it is absent or not a text.
bool WholeTextProp(IMAPIProp* p, ULONG propId, std::string* out);

// ---- pieces, exposed for tests and for other readers of headers ----

struct HeaderMailbox {
  std::string name;     // display name, encoded words decoded; empty when there is none
  std::string address;  // local@domain as written (no angle brackets)
};
// The mailboxes of an address-list header value (RFC 5322: display names, quoted strings,
// comments, angle addresses, groups), already unfolded.
std::vector<HeaderMailbox> ParseAddressList(std::string_view value);
// The value of each header field named `name` (any case) of a header block, unfolded, in order.
std::vector<std::string> HeaderValues(std::string_view headers, std::string_view name);
// RFC 2047 encoded words of a header text decoded to UTF-8 (B and Q encodings, the common
// character sets); words it cannot decode stay as written.
std::string DecodeEncodedWords(std::string_view text);
// The entry id's display name, address type and address when it is a one-off entry id.
bool ParseOneOffEntryId(const BYTE* p, std::size_t n, std::string* name, std::string* type, std::string* address);

}  // namespace host
