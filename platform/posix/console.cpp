#include "platform/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "platform/posix/terminal_keys.h"
#include "platform/posix/terminal_mode.h"

namespace {

ConsoleLanguage consoleLanguage = ConsoleLanguage::English;
// A typed line has the terminal's own mode, and the key mode comes back after it.
bool keyModeLent = false;

constexpr size_t KEY_BYTES_SIZE = 64;
constexpr size_t KEY_QUEUE_SIZE = 64;

// Bytes taken from the terminal and not yet translated: the start of an escape sequence
// whose rest was still on its way.
std::array<uint8_t, KEY_BYTES_SIZE> keyBytes;
size_t keyByteCount = 0;

// Standard output's buffer, line-buffered also when it is no terminal.
std::array<char, BUFSIZ> outputBuffer;

// Key events waiting for REQ_KEY, one taken per request; refilled only when empty.
std::array<KeyEvent, KEY_QUEUE_SIZE> keyQueue;
size_t keyQueueHead = 0;
size_t keyQueueCount = 0;

// Takes the bytes waiting on the terminal, without waiting, into events. The terminal
// stays in key mode, so keys typed between polls wait unechoed for the next one.
void pollTerminal(int fd) {
  if (!enterKeyMode(fd)) return;
  size_t room = KEY_BYTES_SIZE - keyByteCount;
  ssize_t count = read(fd, keyBytes.data() + keyByteCount, room);
  if (count > 0) keyByteCount += static_cast<size_t>(count);
  bool allWaiting = count < static_cast<ssize_t>(room);
  TerminalTranslation done =
      translateTerminalBytes(std::span(keyBytes.data(), keyByteCount), allWaiting, keyQueue);
  std::memmove(keyBytes.data(), keyBytes.data() + done.bytesUsed, keyByteCount - done.bytesUsed);
  keyByteCount -= done.bytesUsed;
  keyQueueHead = 0;
  keyQueueCount = done.eventCount;
}

}  // namespace

void platformSetUpConsole() {
  // Every finished line of the board's text is in a file or pipe at once, so a host that
  // is killed loses at most the line being written.
  if (isatty(STDOUT_FILENO) == 0) {
    std::setvbuf(stdout, outputBuffer.data(), _IOLBF, outputBuffer.size());
  }
  std::setlocale(LC_CTYPE, "");
  // A locale that the system lacks stays "C", and its messages English.
  const char* messages = std::setlocale(LC_MESSAGES, "");
  bool japanese = messages != nullptr && std::strncmp(messages, "ja", 2) == 0;
  consoleLanguage = japanese ? ConsoleLanguage::JapaneseLocale : ConsoleLanguage::English;
}

bool platformErrorIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

ConsoleLanguage platformConsoleLanguage() {
  return consoleLanguage;
}

bool platformEncodeForConsole(const char* utf8, std::span<char> out) {
  if (out.empty()) return false;
  iconv_t converter = iconv_open(nl_langinfo(CODESET), "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(utf8);
  size_t inLeft = std::strlen(utf8);
  char* next = out.data();
  size_t outLeft = out.size() - 1;
  size_t converted = iconv(converter, &in, &inLeft, &next, &outLeft);
  iconv_close(converter);
  if (converted == static_cast<size_t>(-1) || inLeft != 0) return false;
  *next = '\0';
  return true;
}

ConsoleInput platformTakeConsoleInput() {
  if (isatty(STDIN_FILENO) != 0) installTerminalRestore();
  return STDIN_FILENO;
}

void platformBeginLineInput(ConsoleInput) {
  keyModeLent = leaveKeyMode();
}

void platformEndLineInput(ConsoleInput input) {
  if (keyModeLent) enterKeyMode(static_cast<int>(input));
  keyModeLent = false;
}

bool platformTakeKeyEvent(ConsoleInput input, KeyEvent* event) {
  int fd = static_cast<int>(input);
  if (keyQueueCount == 0 && isatty(fd) != 0) pollTerminal(fd);
  if (keyQueueCount == 0) return false;
  *event = keyQueue[keyQueueHead++];
  --keyQueueCount;
  return true;
}
