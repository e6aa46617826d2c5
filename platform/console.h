// The console: encoding of the host's messages, and key events from its input.
#pragma once

#include <cstdint>
#include <span>

// Prepares the console once at start: the language of the messages, from the locale on
// POSIX and from the console's code page on Windows; standard output line-buffered where it
// is no terminal (unbuffered on Windows).
void platformSetUpConsole();

// True when standard error is a terminal, where a person reads the hints.
bool platformErrorIsTerminal();

// The language and encoding that the host's messages are shown in.
enum class ConsoleLanguage {
  JapaneseCp932,   // a Windows console in code page 932: its bytes
  JapaneseLocale,  // a Japanese locale: its own encoding, through platformEncodeForConsole
  English,         // every other locale
};
ConsoleLanguage platformConsoleLanguage();

// Writes UTF-8 text into `out` in the console locale's encoding, with a terminating zero;
// false when the encoding lacks a character or the text does not fit.
bool platformEncodeForConsole(const char* utf8, std::span<char> out);

// One console input event of the key kind, with the values that the board is sent: the
// low 16 bits of the control-key state, the low byte of the key-down flag and of the
// virtual-key code (Windows numbering, US layout).
struct KeyEvent {
  uint16_t controlKeyState = 0;
  uint8_t keyDown = 0;
  uint8_t virtualKeyCode = 0;
};

// Control-key state bits as the Windows console reports them.
constexpr uint16_t KEY_RIGHT_ALT = 0x0001;
constexpr uint16_t KEY_LEFT_ALT = 0x0002;
constexpr uint16_t KEY_RIGHT_CTRL = 0x0004;
constexpr uint16_t KEY_LEFT_CTRL = 0x0008;
constexpr uint16_t KEY_SHIFT = 0x0010;
constexpr uint16_t KEY_ENHANCED = 0x0100;

// The standard input handle (descriptor 0 on POSIX).
using ConsoleInput = intptr_t;

// Takes the standard input handle; on POSIX also arranges that a terminal on it gets its
// own mode back however the program ends. The first key poll on a terminal switches it to
// key input without echo until the program ends, as a Windows console queues key events.
ConsoleInput platformTakeConsoleInput();

// Around one typed line: a terminal that key polls keep without line editing and echo
// gets them back for the line, and loses them again after it.
void platformBeginLineInput(ConsoleInput input);
void platformEndLineInput(ConsoleInput input);

// Takes at most one event out of the console's input queue without waiting; true when
// it was a key event, which is then in `event`. Other events are taken and dropped.
// Input that is not a console gives false.
bool platformTakeKeyEvent(ConsoleInput input, KeyEvent* event);
