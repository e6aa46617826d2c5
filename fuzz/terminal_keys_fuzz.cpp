// The terminal key translation fed with arbitrary bytes.
//
// The first input byte chooses whether all bytes are taken (bit 0) and the room for
// events (bits 1 to 6, at least 1); the rest are the bytes a terminal sent.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "platform/posix/terminal_keys.h"

namespace {

constexpr size_t EVENT_ROOM = 64;
// Longer than the longest sequence that can still wait for its end.
constexpr size_t WAITING_TAIL_LIMIT = 32;

// A stroke's events at most: Ctrl, Alt and Shift around the key.
constexpr size_t STROKE_EVENT_LIMIT = 8;

void check(bool holds) {
  if (!holds) std::abort();
}

bool isModifierKey(uint8_t key) {
  return key >= 0x10 && key <= 0x12;
}

// Each stroke: its modifiers pressed, the key pressed and released with one state, the
// modifiers released in reverse; gives the index after it.
size_t checkStroke(const std::array<KeyEvent, EVENT_ROOM>& events, size_t i, size_t end) {
  std::array<uint8_t, 3> held{};
  size_t heldCount = 0;
  while (i < end && isModifierKey(events[i].virtualKeyCode)) {
    check(events[i].keyDown == 1 && heldCount < held.size());
    held[heldCount++] = events[i++].virtualKeyCode;
  }
  check(i + 1 < end);
  check(events[i].keyDown == 1 && events[i + 1].keyDown == 0);
  check(events[i].virtualKeyCode == events[i + 1].virtualKeyCode);
  check(events[i].controlKeyState == events[i + 1].controlKeyState);
  check(events[i].virtualKeyCode != 0);
  i += 2;
  while (heldCount > 0) {
    check(i < end && events[i].keyDown == 0 && events[i].virtualKeyCode == held[--heldCount]);
    ++i;
  }
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool allWaiting = (data[0] & 1) != 0;
  size_t room = std::max<size_t>(1, (data[0] >> 1) & (EVENT_ROOM - 1));
  std::span<const uint8_t> bytes(data + 1, size - 1);
  std::array<KeyEvent, EVENT_ROOM> events{};
  TerminalTranslation done =
      translateTerminalBytes(bytes, allWaiting, std::span(events.data(), room));

  check(done.bytesUsed <= bytes.size());
  check(done.eventCount <= room && done.eventCount % 2 == 0);
  for (size_t i = 0; i < done.eventCount;) i = checkStroke(events, i, done.eventCount);
  // With room for every stroke, all is used, or only a short tail waits for its rest.
  if (room >= STROKE_EVENT_LIMIT * bytes.size()) {
    size_t tail = bytes.size() - done.bytesUsed;
    check(allWaiting ? tail == 0 : tail < WAITING_TAIL_LIMIT);
  }
  return 0;
}
