// The addresses of a message (see host/addresses.h): properties first, the transport headers
// last, and never an address of another type taken for an SMTP one.
#include "host/addresses.h"

#include <cstring>

#include "host/json.h"
#include "host/text.h"
#include "tv/owners.h"

namespace host {
namespace {

// The tags as this file reads them: texts always in their Unicode form.
constexpr ULONG Text(ULONG id) { return PROP_TAG(PT_UNICODE, id); }
// These tags carry the property type as well as the id, so a comparison with one of them also
// proves which member of the value union may be read.
constexpr ULONG kRowId = PROP_TAG(PT_LONG, 0x3000);
constexpr ULONG kRecipientType = PROP_TAG(PT_LONG, 0x0C15);
constexpr ULONG kEntryId = PROP_TAG(PT_BINARY, 0x0FFF);
constexpr ULONG kDisplayNameId = 0x3001, kAddrTypeId = 0x3002, kEmailId = 0x3003, kSmtpId = 0x39FE;
constexpr ULONG kRecipientDisplayNameId = 0x5FF6;  // a recipient's name where PR_DISPLAY_NAME is missing
constexpr ULONG kTransportHeadersId = 0x007D;

// The properties of the two parties of the message itself.
struct PartyTags {
  // Bare property ids: ReadParty adds the type when it reads them. The three names beside them are
  // what SourceName reports as the origin of an address.
  ULONG entryId, name, addrType, email, smtp;
  const char* entryIdName;
  const char* emailName;
  const char* smtpName;
};
// Filled by position, so the ids must stay in the struct's order: entry id, name, address type,
// email address, SMTP address.
constexpr PartyTags kSenderTags = {0x0C19, 0x0C1A, 0x0C1E, 0x0C1F, 0x5D01,
                                   "PR_SENDER_ENTRYID", "PR_SENDER_EMAIL_ADDRESS", "PR_SENDER_SMTP_ADDRESS"};
constexpr PartyTags kRepresentingTags = {0x0041, 0x0042, 0x0064, 0x0065, 0x5D02,
                                         "PR_SENT_REPRESENTING_ENTRYID", "PR_SENT_REPRESENTING_EMAIL_ADDRESS",
                                         "PR_SENT_REPRESENTING_SMTP_ADDRESS"};

// Null gives an empty string. Otherwise the text must end in a zero unit, since the length is
// found by walking to it.
std::string Utf8Of(const WCHAR* w) {
  std::size_t n = 0;
  if (!w) return std::string();
  while (w[n]) ++n;
  return Narrow(w, n);
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Blanks and letter case do not matter, but a missing type is not taken for SMTP: an empty string
// fails the comparison.
bool IsSmtpType(const std::string& type) { return EqualsNoCase(Trim(type), "SMTP"); }

// A plausible SMTP address: something before and after one '@', no blanks or brackets.
bool LooksLikeSmtp(const std::string& a) {
  // The last '@' is the one tested, because a quoted local part may contain others. An '@' in the
  // first or last place leaves one side empty and is refused.
  const std::size_t at = a.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= a.size()) return false;
  for (char c : a)
    if (c == ' ' || c == '\t' || c == '<' || c == '>' || c == '\r' || c == '\n') return false;
  return true;
}

// A display name made comparable: no surrounding quotes or blanks, runs of blanks as one,
// ASCII letters in one case.
std::string NameKey(std::string_view name) {
  std::string s = Trim(name);
  // Each pass removes one matching pair of quotes and at least two characters, so nested quotes go
  // too and the loop ends. A quote on one side only stays.
  while (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'')))
    s = Trim(std::string_view(s).substr(1, s.size() - 2));
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    // A run of blanks is written only once a further character follows it, as a single space. Thus
    // "Ann  LEE" in double quotes and 'ann lee' in single quotes both give the key ann lee.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// ---- header pieces ----------------------------------------------------------------------------

UINT CodePageOfCharset(std::string cs) {
  // Case and outer blanks are ignored and a language suffix is cut, so utf-8*en is looked up as
  // UTF-8 and gives 65001. A name without a row gives 0, which CharsetToUtf8 takes as unknown.
  cs = ToUpperAscii(Trim(cs));
  if (std::size_t star = cs.find('*'); star != std::string::npos) cs.resize(star);  // RFC 2231 language
  struct Row {
    const char* name;
    UINT cp;
  };
  static const Row rows[] = {
      {"UTF-8", 65001},        {"UTF8", 65001},         {"US-ASCII", 20127},    {"ASCII", 20127},
      {"ISO-8859-1", 28591},   {"LATIN1", 28591},       {"ISO-8859-2", 28592},  {"ISO-8859-3", 28593},
      {"ISO-8859-4", 28594},   {"ISO-8859-5", 28595},   {"ISO-8859-6", 28596},  {"ISO-8859-7", 28597},
      {"ISO-8859-8", 28598},   {"ISO-8859-9", 28599},   {"ISO-8859-13", 28603}, {"ISO-8859-15", 28605},
      {"WINDOWS-1250", 1250},  {"WINDOWS-1251", 1251},  {"WINDOWS-1252", 1252}, {"WINDOWS-1253", 1253},
      {"WINDOWS-1254", 1254},  {"WINDOWS-1255", 1255},  {"WINDOWS-1256", 1256}, {"WINDOWS-1257", 1257},
      {"WINDOWS-1258", 1258},  {"CP1250", 1250},        {"CP1251", 1251},       {"CP1252", 1252},
      {"KOI8-R", 20866},       {"KOI8-U", 21866},       {"SHIFT_JIS", 932},     {"SHIFT-JIS", 932},
      {"SJIS", 932},           {"CP932", 932},          {"EUC-JP", 51932},      {"ISO-2022-JP", 50220},
      {"GB2312", 936},         {"GBK", 936},            {"GB18030", 54936},     {"BIG5", 950},
      {"EUC-KR", 51949},       {"KS_C_5601-1987", 949}, {"CP866", 866},         {"IBM866", 866},
      {"CP850", 850},          {"IBM850", 850},
  };
  for (const Row& r : rows)
    if (cs == r.name) return r.cp;
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends the decoded bytes to out. A character outside the alphabet, blanks included, makes it
// fail, possibly after some bytes were already appended, so out counts only when the result is
// true.
bool DecodeBase64(std::string_view in, std::string* out) {
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return false;
    // Six bits come in per character and a byte goes out once eight are there. For QQ== the two
    // values 16 and 16 make 1040 in 12 bits; shifted right by 4 that is 65, the letter A, and the
    // 4 bits left over are dropped at the padding. Old high bits shift out of the unsigned buffer
    // and the mask hides the rest.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return true;
}

bool DecodeQ(std::string_view in, std::string* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '_') {
      out->push_back(' ');
    } else if (in[i] == '=') {
      // Both hex digits must lie inside the text: =E9 is decoded, while a lone =E at the end makes
      // the whole word fail.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

// Bytes in a character set to UTF-8; false when the set is unknown.
bool CharsetToUtf8(const std::string& bytes, const std::string& charset, std::string* out) {
  const UINT cp = CodePageOfCharset(charset);
  if (!cp) return false;
  // ASCII goes through the UTF-8 path as well, since ASCII bytes mean the same in both.
  if (cp == 65001 || cp == 20127) {
    *out = Narrow(Widen(bytes));  // ill-formed parts become U+FFFD
    return true;
  }
  // MultiByteToWideChar refuses a length of zero, so an empty text has to succeed here rather than
  // look like a failed conversion.
  if (bytes.empty()) {
    out->clear();
    return true;
  }
  // The first call only measures. The second must fill exactly that many units, or the text is
  // given up.
  const int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return false;
  WString w(static_cast<std::size_t>(n), WCHAR(0));
  if (MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n) != n) return false;
  *out = Narrow(w);
  return true;
}

// One encoded word "=?charset?B?text?=" at the start of `s`: its length and decoded text.
bool EncodedWordAt(std::string_view s, std::size_t* length, std::string* decoded) {
  if (s.size() < 8 || s[0] != '=' || s[1] != '?') return false;
  const std::size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  const char enc = s[q1 + 1];
  // The search starts behind the third question mark, so that mark and a following = are not taken
  // for the end. In =?utf-8?Q?=41?= the marks before the text stand at 7 and 9, the search starts
  // at 10 and finds the end at 13; the text is =41 and the length 15.
  const std::size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return false;
  const std::string_view text = s.substr(q1 + 3, end - (q1 + 3));
  // An encoded word has no blanks inside. Refusing them keeps a stray opening from swallowing the
  // ordinary text up to some later ?=.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  std::string bytes;
  const bool ok = (enc == 'B' || enc == 'b') ? DecodeBase64(text, &bytes) : (enc == 'Q' || enc == 'q') ? DecodeQ(text, &bytes) : false;
  if (!ok || !CharsetToUtf8(bytes, std::string(s.substr(2, q1 - 2)), decoded)) return false;
  *length = end + 2;
  return true;
}

// One mailbox being read: the words of its phrase, its angle address, its comments.
struct Pending {
  std::string phrase;   // the display name's words, quoted strings unquoted
  std::string angle;    // the text between < and >
  bool hasAngle = false;
  std::string bare;     // everything outside quotes, angles and comments, for a bare local@domain address
  std::string comment;  // the last comment, the name of the form "addr (Name)"
  bool any = false;
};

// Turns the pieces collected so far into a mailbox and clears them for the next one. Nothing is
// added when no word, quoted string or angle was seen, so doubled commas leave no empty entries.
void Finish(Pending& p, std::vector<HeaderMailbox>* out) {
  if (!p.any) return;
  HeaderMailbox m;
  if (p.hasAngle) {
    std::string a = Trim(p.angle);
    // An obsolete route ("@a,@b:user@host") goes.
    if (!a.empty() && a[0] == '@') {
      // The route goes only if its colon comes before any quote, because a colon inside a quoted
      // local part belongs to the address; a missing quote gives npos, which is greater than any
      // colon position.
      const std::size_t colon = a.find(':');
      if (colon != std::string::npos && a.find('"') > colon) a = a.substr(colon + 1);
    }
    m.address = a;
    m.name = DecodeEncodedWords(Trim(p.phrase));
  } else {
    std::string a;
    // Blanks around the parts of a bare address are removed. The result is not checked here, so a
    // plain word can land in address too; FindByName passes over such entries with LooksLikeSmtp.
    for (char c : p.bare)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') a += c;
    m.address = a;
  }
  // A comment serves as the name only when no phrase gave one, which includes every bare address.
  if (m.name.empty()) m.name = DecodeEncodedWords(Trim(p.comment));
  if (!m.address.empty() || !m.name.empty()) out->push_back(std::move(m));
  p = Pending();
}

}  // namespace

std::string DecodeEncodedWords(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool lastEncoded = false;
  std::string gap;  // the blanks after an encoded word, dropped when another one follows
  while (i < text.size()) {
    std::size_t len = 0;
    std::string decoded;
    // Whatever cannot be decoded as an encoded word falls through and is copied character by
    // character, so damaged input stays visible in the name instead of being lost.
    if (text[i] == '=' && EncodedWordAt(text.substr(i), &len, &decoded)) {
      // Blanks between two encoded words only separate them, so they are dropped; those after
      // ordinary text are kept. Two encoded words a and b give ab, but an encoded a followed by a
      // plain b gives "a b".
      if (!lastEncoded) out += gap;
      gap.clear();
      out += decoded;
      i += len;
      lastEncoded = true;
      continue;
    }
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') {
      // Line ends turn into spaces, so a folded text comes out on one line; a tab stays a tab.
      gap += text[i] == '\t' ? '\t' : ' ';
      ++i;
      continue;
    }
    out += gap;
    gap.clear();
    out += text[i++];
    lastEncoded = false;
  }
  out += gap;
  return out;
}

// Walks the value once, sorting each piece into the pending mailbox. Since the final address form
// is not known until an angle appears or the mailbox ends, words go into both phrase and bare, and
// Finish picks one. Unclosed quotes, comments and angles run to the end of the value without
// failing.
std::vector<HeaderMailbox> ParseAddressList(std::string_view v) {
  std::vector<HeaderMailbox> out;
  Pending p;
  std::size_t i = 0;
  auto addWord = [&](const std::string& w) {
    if (!p.phrase.empty() && p.phrase.back() != ' ') p.phrase += ' ';
    p.phrase += w;
  };
  while (i < v.size()) {
    const char c = v[i];
    if (c == '"') {
      std::string w;
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash is skipped and the character after it taken literally, so an escaped quote
        // does not end the string.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        w += v[i++];
      }
      ++i;  // the closing quote (or the end)
      addWord(w);
      // As a quoted local part of a local@domain address, with its quotes and backslashes escaped again.
      p.bare += '"';
      for (char q : w) {
        if (q == '"' || q == '\\') p.bare += '\\';
        p.bare += q;
      }
      p.bare += '"';
      p.any = true;
    } else if (c == '(') {
      std::string w;
      int depth = 1;
      ++i;
      // Comments nest: inner parentheses stay in the text, and only the one that brings depth back
      // to 0 ends it.
      while (i < v.size() && depth > 0) {
        if (v[i] == '\\' && i + 1 < v.size()) {
          w += v[i + 1];
          i += 2;
          continue;
        }
        if (v[i] == '(') ++depth;
        else if (v[i] == ')' && --depth == 0) break;
        w += v[i++];
      }
      ++i;
      // Does not set any, so a comment by itself never makes a mailbox.
      p.comment = w;
    } else if (c == '<') {
      std::string a;
      ++i;
      while (i < v.size() && v[i] != '>') {
        if (v[i] == '<') {  // an angle inside an angle: only the innermost is an address
          a.clear();
          ++i;
          continue;
        }
        // Inside the quotes a closing or opening angle is part of the address. Quotes and
        // backslashes are copied too, because the address needs them to keep its meaning.
        if (v[i] == '"') {  // a quoted local part
          a += v[i++];
          while (i < v.size() && v[i] != '"') {
            if (v[i] == '\\' && i + 1 < v.size()) a += v[i++];
            a += v[i++];
          }
          if (i < v.size()) a += v[i++];
          continue;
        }
        a += v[i++];
      }
      ++i;
      p.angle = a;
      p.hasAngle = true;
      p.any = true;
    } else if (c == ',') {
      Finish(p, &out);
      ++i;
    } else if (c == '>') {  // a stray closing angle is no part of any name or address
      ++i;
    } else if (c == ':') {
      // A group's name: the mailboxes follow, up to ';'. After an address it is stray.
      if (!p.hasAngle) p = Pending();
      ++i;
    } else if (c == ';') {
      Finish(p, &out);
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // The phrase keeps one space for a run of blanks. The one added to bare is harmless, as
      // Finish strips it.
      if (!p.phrase.empty() && p.phrase.back() != ' ') p.phrase += ' ';
      p.bare += ' ';
      ++i;
    } else {
      // A word: up to the next special character (every one of them has its branch above, so
      // the word is never empty and the walk always moves on).
      std::string w(1, c);
      ++i;
      while (i < v.size() && std::string_view("\"(<>,:; \t\r\n").find(v[i]) == std::string_view::npos) w += v[i++];
      if (!p.phrase.empty() && p.phrase.back() != ' ') p.phrase += ' ';
      p.phrase += w;
      p.bare += w;
      p.any = true;
    }
  }
  // The last mailbox has no comma behind it, so it is completed here.
  Finish(p, &out);
  return out;
}

// Gives one value for each matching field, in header order, with folded lines joined. A line
// without a colon is ignored and ends any folding in progress.
std::vector<std::string> HeaderValues(std::string_view headers, std::string_view name) {
  std::vector<std::string> values;
  std::size_t pos = 0;
  // Points into values, so it must not outlive a push_back, which may move the strings; it is
  // cleared before each new field and set again right after the push.
  std::string* current = nullptr;
  while (pos < headers.size()) {
    std::size_t end = headers.find('\n', pos);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) {
      // The empty line ends the header block, unless nothing came yet (a leading blank line).
      if (current || !values.empty()) break;
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (current) *current += std::string(line);  // unfolding keeps the blank that starts the line
      continue;
    }
    // From here on, continuation lines belong to this new field; while current is null, those of a
    // field with another name are skipped.
    current = nullptr;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string field = Trim(line.substr(0, colon));
    if (EqualsNoCase(field, name)) {
      values.push_back(std::string(line.substr(colon + 1)));
      current = &values.back();
    }
  }
  // Trimming has to wait until the folded lines are joined, since the blanks between them belong
  // to the value.
  for (auto& v : values) v = Trim(v);
  return values;
}

// Reads the three texts in the order name, type, address. On failure the earlier ones may already
// be set, so the caller must look at the result before using any of them.
bool ParseOneOffEntryId(const BYTE* p, std::size_t n, std::string* name, std::string* type, std::string* address) {
  static const BYTE kOneOffUid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                      0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
  if (!p || n < 24 || p[0] || p[1] || p[2] || p[3] || std::memcmp(p + 4, kOneOffUid, 16) != 0) return false;
  // The 16 flag bits are stored low byte first; the top one tells whether the texts are UTF-16 or
  // 8-bit.
  const unsigned flags = static_cast<unsigned>(p[22]) | (static_cast<unsigned>(p[23]) << 8);
  const bool unicode = (flags & 0x8000) != 0;
  std::size_t at = 24;
  std::string* parts[3] = {name, type, address};
  for (std::string* part : parts) {
    if (unicode) {
      WString w;
      // Stops at a zero unit or when fewer than two bytes remain. Both bytes must be zero to end
      // the text, as ASCII letters in UTF-16 have a zero high byte.
      while (at + 1 < n && (p[at] || p[at + 1])) {
        w.push_back(static_cast<WCHAR>(p[at] | (p[at + 1] << 8)));
        at += 2;
      }
      if (at + 1 >= n) return false;  // no terminator: not a whole entry id
      at += 2;
      *part = Narrow(w);
    } else {
      std::string a;
      while (at < n && p[at]) a += static_cast<char>(p[at++]);
      if (at >= n) return false;
      ++at;
      // 8-bit texts are in the ANSI code page of the machine that made them; ASCII is all that
      // can be told for certain, the rest is read as the ANSI code page here.
      const int wn = a.empty() ? 0 : MultiByteToWideChar(CP_ACP, 0, a.data(), static_cast<int>(a.size()), nullptr, 0);
      // A text that cannot be converted becomes empty, while the walk goes on behind its
      // terminator.
      WString w(static_cast<std::size_t>(wn > 0 ? wn : 0), WCHAR(0));
      if (wn > 0) MultiByteToWideChar(CP_ACP, 0, a.data(), static_cast<int>(a.size()), w.data(), wn);
      *part = Narrow(w);
    }
  }
  return true;
}

// Gives false when the property is missing or cannot be read; an existing but empty text gives
// true. ReadParty relies on this difference to tell whether a party is present.
bool WholeTextProp(IMAPIProp* p, ULONG propId, std::string* out) {
  const ULONG tag = Text(propId);
  tv::UniqueMapiBuffer<SPropValue> v;
  HRESULT hr = HrGetOneProp(p, tag, v.put());
  // The tag is compared as well, so a value that came back with another type, such as PT_ERROR, is
  // not read as a string pointer.
  if (SUCCEEDED(hr) && v && v->ulPropTag == tag) {
    *out = Utf8Of(v->Value.lpszW);
    return true;
  }
  // Only this error means that the value exists but is too big; others count as no text.
  if (hr != MAPI_E_NOT_ENOUGH_MEMORY) return false;
  // Too large for a single fetch: the same text through a stream, as UTF-16LE.
  tv::ComPtr<IStream> s;
  if (FAILED(p->OpenProperty(tag, &IID_IStream, 0, 0, s.put_unknown())) || !s) return false;
  std::string bytes;
  char buf[16384];
  // A stream may hand over fewer bytes than asked for, so only a read of 0 bytes ends the loop. A
  // failed read drops the whole text rather than return a part.
  for (;;) {
    ULONG got = 0;
    if (FAILED(s->Read(buf, sizeof buf, &got))) return false;
    if (got == 0) break;
    bytes.append(buf, got);
  }
  // An odd last byte is half a unit and is left out by the division.
  WString w(bytes.size() / 2, WCHAR(0));
  for (std::size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<WCHAR>(static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  while (!w.empty() && w.back() == 0) w.pop_back();
  *out = Narrow(w);
  return true;
}

namespace {

// The mailboxes of the header fields that name people, parsed once.
struct Headers {
  std::vector<HeaderMailbox> from, sender, to, cc, bcc;
  // Runs parallel to to, cc and bcc: entry i is 1 once mailbox i of that list belongs to a
  // recipient. From and Sender need no such marks.
  std::vector<int> toUsed, ccUsed, bccUsed;
};

std::vector<HeaderMailbox> Mailboxes(std::string_view headers, const char* field) {
  std::vector<HeaderMailbox> all;
  for (const std::string& v : HeaderValues(headers, field))
    for (HeaderMailbox& m : ParseAddressList(v)) all.push_back(std::move(m));
  return all;
}

// The mailbox of `list` whose name (or address) is the name `key`, preferring one not yet
// given to another recipient; -1 when none.
int FindByName(const std::vector<HeaderMailbox>& list, const std::vector<int>* used, const std::string& key) {
  // Two missing names are no match: without this test a nameless recipient would get the address
  // of the first nameless mailbox.
  if (key.empty()) return -1;
  int found = -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!LooksLikeSmtp(list[i].address)) continue;
    // The address is compared too, for recipients whose display name is simply their address.
    if (NameKey(list[i].name) != key && NameKey(list[i].address) != key) continue;
    // The first free match wins at once. A taken one is only remembered and returned if no free
    // one follows; with used null, nothing counts as taken.
    if (!used || (*used)[i] == 0) return static_cast<int>(i);
    if (found < 0) found = static_cast<int>(i);
  }
  return found;
}

void FromHeader(Address& a, const HeaderMailbox& m, const char* field) {
  a.smtp = m.address;
  a.source = AddressSource::kHeaders;
  a.header = field;
}

// Sources 1 to 3 for a party of the message.
void ReadParty(IMessage* msg, const PartyTags& t, AddressRole role, Address* a) {
  a->role = role;
  bool any = false;
  // The |= operator does not short-circuit, so each property is read even after one was found.
  any |= WholeTextProp(msg, t.name, &a->name);
  any |= WholeTextProp(msg, t.addrType, &a->addrType);
  any |= WholeTextProp(msg, t.email, &a->email);
  std::string smtp;
  if (WholeTextProp(msg, t.smtp, &smtp)) any = true;
  tv::UniqueMapiBuffer<SPropValue> id;
  const ULONG idTag = PROP_TAG(PT_BINARY, t.entryId);
  std::string oneName, oneType, oneAddress;
  bool oneOff = false;
  if (SUCCEEDED(HrGetOneProp(msg, idTag, id.put())) && id && id->ulPropTag == idTag) {
    any = true;
    oneOff = ParseOneOffEntryId(id->Value.bin.lpb, id->Value.bin.cb, &oneName, &oneType, &oneAddress);
  }
  a->present = any;
  smtp = Trim(smtp);
  // The order is the ranking: the SMTP property, then the email address if its type is SMTP, then
  // the one-off entry id on the same condition. An address of another type stays in email and
  // leaves smtp empty for the headers to fill.
  if (!smtp.empty()) {
    a->smtp = smtp;
    a->source = AddressSource::kSmtpProperty;
  } else if (IsSmtpType(a->addrType) && !Trim(a->email).empty()) {
    a->smtp = Trim(a->email);
    a->source = AddressSource::kEmailAddress;
  } else if (oneOff && IsSmtpType(oneType) && !Trim(oneAddress).empty()) {
    a->smtp = Trim(oneAddress);
    a->source = AddressSource::kEntryId;
  }
}

}  // namespace

// Clears out first, so it must not be null and holds nothing old on any return. If the recipient
// table fails, the two parties and the headers are still worked through, and the table's error is
// returned along with what was found.
HRESULT ReadAddresses(IMessage* msg, MessageAddresses* out) {
  *out = MessageAddresses();
  if (!msg) return E_POINTER;
  ReadParty(msg, kSenderTags, AddressRole::kSender, &out->sender);
  ReadParty(msg, kRepresentingTags, AddressRole::kSentRepresenting, &out->sentRepresenting);

  tv::ComPtr<IMAPITable> table;
  // MAPI_UNICODE asks for the text columns in the form that the Unicode tags below name.
  HRESULT hr = msg->GetRecipientTable(MAPI_UNICODE, table.put());
  if (SUCCEEDED(hr) && !table) hr = E_UNEXPECTED;
  tv::UniqueRowSet rows;
  if (SUCCEEDED(hr)) {
    SizedSPropTagArray(8, cols) = {8,
                                   {kRowId, kRecipientType, Text(kDisplayNameId), Text(kAddrTypeId), Text(kEmailId),
                                    Text(kSmtpId), kEntryId, Text(kRecipientDisplayNameId)}};
    hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, rows.put());
    if (SUCCEEDED(hr) && !rows) hr = E_UNEXPECTED;
  }
  if (SUCCEEDED(hr)) {
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SRow& row = rows->aRow[i];
      Recipient r;
      r.role = AddressRole::kRecipient;
      std::string smtp, recipientName;
      bool oneOff = false;
      std::string oneName, oneType, oneAddress;
      for (ULONG c = 0; c < row.cValues; ++c) {
        const SPropValue& v = row.lpProps[c];
        // A column the row does not have comes back as PT_ERROR, with an error code in place of a
        // value.
        if (PROP_TYPE(v.ulPropTag) == PT_ERROR) continue;
        switch (v.ulPropTag) {
          case kRowId: r.rowId = v.Value.ul; break;
          case kRecipientType: {
            r.recipientType = v.Value.l;
            r.present = true;
            // The two flag bits are masked off only for the kind: 0x80000001 gives 1 and so kTo,
            // while recipientType keeps the stored number.
            const ULONG k = static_cast<ULONG>(v.Value.l) & ~0x90000000u;  // MAPI_SUBMITTED, MAPI_P1
            r.kind = k == 0 ? RecipientKind::kOriginator : k == 1 ? RecipientKind::kTo : k == 2 ? RecipientKind::kCc
                     : k == 3 ? RecipientKind::kBcc : RecipientKind::kOther;
            break;
          }
          case Text(kDisplayNameId): r.name = Utf8Of(v.Value.lpszW); r.present = true; break;
          case Text(kRecipientDisplayNameId): recipientName = Utf8Of(v.Value.lpszW); break;
          case Text(kAddrTypeId): r.addrType = Utf8Of(v.Value.lpszW); r.present = true; break;
          case Text(kEmailId): r.email = Utf8Of(v.Value.lpszW); r.present = true; break;
          case Text(kSmtpId): smtp = Trim(Utf8Of(v.Value.lpszW)); break;
          case kEntryId:
            oneOff = ParseOneOffEntryId(v.Value.bin.lpb, v.Value.bin.cb, &oneName, &oneType, &oneAddress);
            break;
          default: break;
        }
      }
      r.present = true;  // a row of the table is a recipient, whatever it holds
      // The name falls back first to the recipient display name, then to the one in the one-off
      // entry id. This must happen before the header search, which matches by name.
      if (r.name.empty()) r.name = !recipientName.empty() ? recipientName : oneOff ? oneName : std::string();
      if (!smtp.empty()) {
        r.smtp = smtp;
        r.source = AddressSource::kSmtpProperty;
      } else if (IsSmtpType(r.addrType) && !Trim(r.email).empty()) {
        r.smtp = Trim(r.email);
        r.source = AddressSource::kEmailAddress;
      } else if (oneOff && IsSmtpType(oneType) && !Trim(oneAddress).empty()) {
        r.smtp = Trim(oneAddress);
        r.source = AddressSource::kEntryId;
      }
      out->recipients.push_back(std::move(r));
    }
  }

  // The transport headers, for whoever is still without an SMTP address.
  std::string headers;
  out->hasHeaders = WholeTextProp(msg, kTransportHeadersId, &headers) && !Trim(headers).empty();
  if (out->hasHeaders) {
    // The headers are parsed only if someone still lacks an address. An absent party does not
    // count, but every recipient row does.
    bool needed = (out->sender.present && out->sender.smtp.empty()) ||
                  (out->sentRepresenting.present && out->sentRepresenting.smtp.empty());
    for (const Recipient& r : out->recipients) needed |= r.smtp.empty();
    if (needed) {
      Headers h;
      h.from = Mailboxes(headers, "From");
      h.sender = Mailboxes(headers, "Sender");
      h.to = Mailboxes(headers, "To");
      h.cc = Mailboxes(headers, "Cc");
      h.bcc = Mailboxes(headers, "Bcc");
      h.toUsed.assign(h.to.size(), 0);
      h.ccUsed.assign(h.cc.size(), 0);
      h.bccUsed.assign(h.bcc.size(), 0);
      // Mailboxes already given to recipients by their properties are taken.
      auto markUsed = [](const std::vector<HeaderMailbox>& list, std::vector<int>& used, const std::string& smtp) {
        // At most one mailbox is marked per call, so an address listed twice stays free once for a
        // second recipient.
        for (std::size_t i = 0; i < list.size(); ++i)
          if (!used[i] && EqualsNoCase(list[i].address, smtp)) {
            used[i] = 1;
            return;
          }
      };
      // This pass must finish before names are matched. With two recipients called Ann, one having
      // an address by property, the other then gets the remaining Ann of the header.
      for (const Recipient& r : out->recipients) {
        if (r.smtp.empty()) continue;
        markUsed(h.to, h.toUsed, r.smtp);
        markUsed(h.cc, h.ccUsed, r.smtp);
        markUsed(h.bcc, h.bccUsed, r.smtp);
      }
      Address& author = out->sentRepresenting;
      Address& sender = out->sender;
      // Tells whether the From header may speak for the sender: either nobody is represented, or
      // both parties have the same name key.
      const bool sameParty = !author.present || NameKey(author.name) == NameKey(sender.name);
      const bool singleFrom = h.from.size() == 1 && LooksLikeSmtp(h.from[0].address);
      if (author.present && author.smtp.empty()) {
        int at = FindByName(h.from, nullptr, NameKey(author.name));
        // A single valid From mailbox is taken for the author even when the names differ.
        if (at < 0 && singleFrom) at = 0;
        if (at >= 0) FromHeader(author, h.from[static_cast<std::size_t>(at)], "From");
      }
      if (sender.present && sender.smtp.empty()) {
        int at = FindByName(h.sender, nullptr, NameKey(sender.name));
        if (at < 0 && h.sender.size() == 1 && LooksLikeSmtp(h.sender[0].address)) at = 0;
        if (at >= 0) {
          FromHeader(sender, h.sender[static_cast<std::size_t>(at)], "Sender");
        } else if (h.sender.empty()) {
          // Without a Sender header the author sent the message.
          at = FindByName(h.from, nullptr, NameKey(sender.name));
          // If sender and author differ, the only From mailbox is the author's, and giving it to
          // the sender would name the wrong person.
          if (at < 0 && singleFrom && sameParty) at = 0;
          if (at >= 0) FromHeader(sender, h.from[static_cast<std::size_t>(at)], "From");
        }
      }
      struct Field {
        const char* name;
        std::vector<HeaderMailbox>* list;
        std::vector<int>* used;
      };
      Field fields[3] = {{"To", &h.to, &h.toUsed}, {"Cc", &h.cc, &h.ccUsed}, {"Bcc", &h.bcc, &h.bccUsed}};
      for (Recipient& r : out->recipients) {
        if (!r.smtp.empty()) continue;
        const std::string key = NameKey(r.name);
        // The recipient's own field is searched first: kBcc gives the order 2, 1, 0 and kCc gives
        // 1, 0, 2, while kTo and the kinds without a field keep 0, 1, 2.
        const int own = r.kind == RecipientKind::kTo ? 0 : r.kind == RecipientKind::kCc ? 1 : r.kind == RecipientKind::kBcc ? 2 : -1;
        int order[3] = {0, 1, 2};
        if (own > 0) std::swap(order[0], order[own]);
        for (int f : order) {
          const int at = FindByName(*fields[f].list, fields[f].used, key);
          // The next field is tried only when this one has no match at all; a mailbox already
          // taken in an earlier field still wins over a free one in a later field.
          if (at < 0) continue;
          FromHeader(r, (*fields[f].list)[static_cast<std::size_t>(at)], fields[f].name);
          (*fields[f].used)[static_cast<std::size_t>(at)] = 1;
          break;
        }
      }
    }
  }
  return hr;
}

const char* KindName(RecipientKind kind) {
  switch (kind) {
    case RecipientKind::kOriginator: return "Originator";
    case RecipientKind::kTo: return "To";
    case RecipientKind::kCc: return "Cc";
    case RecipientKind::kBcc: return "Bcc";
    case RecipientKind::kOther: return "Other";
    default: return "(none)";
  }
}

// The role decides the wording, as the sender, the represented party and a recipient keep the same
// kind of address in different properties. Without a source the result is empty, which
// AddressMembers writes as null.
std::string SourceName(const Address& a) {
  const PartyTags* t = a.role == AddressRole::kSender ? &kSenderTags
                       : a.role == AddressRole::kSentRepresenting ? &kRepresentingTags
                                                                  : nullptr;
  switch (a.source) {
    case AddressSource::kSmtpProperty: return t ? t->smtpName : "PR_SMTP_ADDRESS";
    case AddressSource::kEmailAddress: return t ? t->emailName : "PR_EMAIL_ADDRESS";
    case AddressSource::kEntryId: return t ? t->entryIdName : "PR_ENTRYID";
    case AddressSource::kHeaders: return "PR_TRANSPORT_MESSAGE_HEADERS";
    default: return std::string();
  }
}

void AddressMembers(JsonWriter& j, const Address& a) {
  // The key is written in either case, with null for an empty text, so readers find the same
  // members for each address.
  auto text = [&](const char* key, const std::string& s) {
    j.Key(key);
    if (s.empty()) j.Null();
    else j.String(s);
  };
  text("name", a.name);
  text("address_type", a.addrType);
  text("email_address", a.email);
  text("smtp_address", a.smtp);
  text("smtp_source", SourceName(a));
  if (a.source == AddressSource::kHeaders) j.Member("smtp_header", a.header);
}

void RecipientMembers(JsonWriter& j, const Recipient& r) {
  j.Member("kind", KindName(r.kind)).Key("recipient_type");
  // Without a recipient type the number would mean nothing, so null is written instead.
  if (r.kind == RecipientKind::kMissing) j.Null();
  else j.Int(r.recipientType);
  j.MemberInt("row_id", r.rowId);
  AddressMembers(j, r);
}

// Prefers the SMTP address in angle brackets. Otherwise the stored type and address follow in
// square brackets, so they cannot be mistaken for one: name Ann, type EX and address /o=x give Ann
// [EX /o=x].
std::string AddressText(const Address& a) {
  std::string s = TerminalText(a.name, false);
  if (!a.smtp.empty()) {
    s += (s.empty() ? "<" : " <") + TerminalText(a.smtp, false) + ">";
    if (a.source == AddressSource::kHeaders) s += " (from the transport headers)";
  } else if (!a.email.empty() || !a.addrType.empty()) {
    std::string stored = TerminalText(a.addrType, false);
    if (!a.email.empty()) stored += (stored.empty() ? "" : " ") + TerminalText(a.email, false);
    s += (s.empty() ? "[" : " [") + stored + "]";
  }
  if (s.empty()) s = "(no name or address)";
  return s;
}

}  // namespace host
