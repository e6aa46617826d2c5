// The host's own messages. Each is kept once as text and once as its code page 932
// bytes; the console's encoding picks which of the two is written.
#pragma once

#include <cstddef>

enum class Message {
  LibraryMissing,
  EntryPointMissing,
  PipeOpenFailed,
  HexFileOpenFailed,  // names the file
  SvfFileOpenFailed,  // names the file
};

struct MessageText {
  const char* utf8;
  const char* cp932;
};

// The two forms of a message; "%s" marks where a file name goes.
const MessageText& messageText(Message message);

// Writes a message to standard output in the console's encoding, `name` in place of "%s".
void printMessage(Message message, const char* name = nullptr);
