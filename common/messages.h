// The host's own messages. Each is kept in English, as Japanese text and as its code
// page 932 bytes; the entry routine picks once which form the console is shown.
#pragma once

#include <cstddef>
#include <span>

enum class Message {
  LibraryMissing,
  EntryPointMissing,
  PipeOpenFailed,
  HexFileOpenFailed,      // names the file
  SvfFileOpenFailed,      // names the file
  FilesFolderOpenFailed,  // names the folder
};
constexpr size_t MESSAGE_COUNT = 6;

struct MessageText {
  const char* english;
  const char* utf8;
  const char* cp932;
};

// Room for the longest message in any of the locale encodings, with its terminating zero.
constexpr size_t MESSAGE_FORM_SIZE = 192;

// The three forms of a message; "%s" marks where a file name goes.
const MessageText& messageText(Message message);

// Makes `form` the one that printMessage writes for the message; false, leaving the form
// as it was, when it does not fit. Until then the code page 932 form is written.
bool setMessageForm(Message message, const char* form);

// Writes a message to standard output in its chosen form, `name` in place of "%s".
void printMessage(Message message, const char* name = nullptr);
