// A message read through the messaging layer's message-on-storage facility over the compound
// file opened for reading only (props, attachments, extract, and set's look before writing).
#pragma once
#include "win32.h"

#include <string>
#include <vector>

#include "batch.h"
#include "tv/owners.h"

namespace host {

// A text property of `p` as UTF-8; empty when it is absent or not a Unicode text.
std::string TextProp(IMAPIProp* p, ULONG tag);

// The record of a file that a reading command could not read: with --json its document (file,
// hresult, step, message), else the message on standard error after the file's header line.
FileOutcome ReaderFailure(const Options& o, const std::string& file, bool batch, const std::string& step, HRESULT hr,
                          const std::string& message);

// The numbers of the message's attachments, from its attachment table, in table order; on
// failure `hr` says why and the list holds what was read.
std::vector<ULONG> AttachmentNumbers(IMessage* msg, HRESULT* hr);

class MessageReader {
 public:
  MessageReader() = default;
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Opens `file`; on failure `step` names the call that failed (MAPIInitialize, StgOpenStorage,
  // OpenIMsgOnIStg) and `message` says why, with the file's own story.
  HRESULT Open(const std::string& file, std::string* step, std::string* message);
  IMessage* Message() const { return message_.get(); }
  IStorage* Storage() const { return storage_.get(); }
  // The tags of the message's properties, in stream order (empty when they cannot be listed).
  std::vector<ULONG> Tags() const;
  // Does the compound file hold a message's property stream at all?
  bool HasPropertyStream() const;

 private:
  bool initialized_ = false;
  tv::ComPtr<IStorage> storage_;
  tv::ComPtr<IMessage> message_;
};

}  // namespace host
