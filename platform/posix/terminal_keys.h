// Key events from the bytes that a terminal sends for key strokes: a terminal has no
// console input queue, so its characters and escape sequences are turned into the events
// that a Windows console would report (US layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/console.h"

struct TerminalTranslation {
  size_t bytesUsed;
  size_t eventCount;
};

// Turns terminal bytes into key events, a press and then a release for each key stroke,
// inside the press and release of each modifier it needs (Ctrl, Alt, Shift in this order),
// until the bytes or the room for events run out; a stroke is never split. With `allWaiting` no
// further bytes are on their way: a trailing lone Escape is then the Escape key and a trailing
// unfinished escape sequence is dropped; without it such a tail is left unused for the next bytes.
// Escape sequences that name no key are dropped whole.
TerminalTranslation translateTerminalBytes(std::span<const uint8_t> bytes, bool allWaiting,
                                           std::span<KeyEvent> events);
