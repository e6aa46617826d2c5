#include "platform/console.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace {

constexpr UINT JAPANESE_CODE_PAGE = 932;

ConsoleLanguage consoleLanguage = ConsoleLanguage::English;

}  // namespace

// The C library takes line buffering for full buffering, so output to a file or pipe is
// not buffered at all: every line the board finished is there even when the process is
// ended from outside.
void platformSetUpConsole() {
  if (_isatty(_fileno(stdout)) == 0) std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The console shows bytes in its output code page, which chcp may have set apart from
  // the system's; a process without a console has its output read in the ANSI code page.
  UINT codePage = GetConsoleOutputCP();
  if (codePage == 0) codePage = GetACP();
  consoleLanguage =
      codePage == JAPANESE_CODE_PAGE ? ConsoleLanguage::JapaneseCp932 : ConsoleLanguage::English;
}

bool platformErrorIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

ConsoleLanguage platformConsoleLanguage() {
  return consoleLanguage;
}

bool platformEncodeForConsole(const char*, std::span<char>) {
  return false;
}

ConsoleInput platformTakeConsoleInput() {
  return reinterpret_cast<ConsoleInput>(GetStdHandle(STD_INPUT_HANDLE));
}

// The console edits and echoes a line that is read, and queues key events otherwise.
void platformBeginLineInput(ConsoleInput) {}
void platformEndLineInput(ConsoleInput) {}

bool platformTakeKeyEvent(ConsoleInput input, KeyEvent* event) {
  HANDLE console = reinterpret_cast<HANDLE>(input);
  INPUT_RECORD record;
  DWORD count = 0;
  // Input that is no console fails the look, so the request never waits.
  if (PeekConsoleInputA(console, &record, 1, &count) == 0 || count == 0) return false;
  if (ReadConsoleInputA(console, &record, 1, &count) == 0 || count == 0) return false;
  if (record.EventType != KEY_EVENT) return false;
  const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
  event->controlKeyState = static_cast<uint16_t>(key.dwControlKeyState);
  event->keyDown = static_cast<uint8_t>(key.bKeyDown);
  event->virtualKeyCode = static_cast<uint8_t>(key.wVirtualKeyCode);
  return true;
}
