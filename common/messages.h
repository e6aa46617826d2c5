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

// True when the console shows UTF-8, false for code page 932; the entry routine sets it
// once from the platform's console.
extern bool consoleTakesUtf8;

// Writes a message to standard output in the form that consoleTakesUtf8 picks, `name` in place of
// "%s".
void printMessage(Message message, const char* name = nullptr);
