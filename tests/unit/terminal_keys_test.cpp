/*
 * Feeds bytes as a terminal sends them to translateTerminalBytes and compares the Windows-style
 * key events that come out with literal virtual-key codes and state bits. The table test folds the
 * events through strokesOf into one Stroke per key, so a row needs only the key and its state,
 * while the test after it compares the raw events, those of the modifier keys included. The last
 * three tests look at bytesUsed, and two of them at eventCount, when a sequence is unfinished, the
 * event array is full or a sequence grows too long. The boolean argument is true where no more
 * input will follow and false where it may.
 */
#include "platform/posix/terminal_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The raw-event test further down writes these bits as plain numbers (Shift 0x10, Ctrl 0x08, Alt
// 0x02, enhanced 0x100), so a changed constant fails there even if the table still agrees with it.
constexpr uint16_t SHIFT = KEY_SHIFT;
constexpr uint16_t CTRL = KEY_LEFT_CTRL;
constexpr uint16_t ALT = KEY_LEFT_ALT;
constexpr uint16_t ENH = KEY_ENHANCED;

// A press and release folded into one value. The state is the one reported at the key's press,
// with the bits of the held modifiers already set.
struct Stroke {
  uint8_t key;
  uint16_t state;
  bool operator==(const Stroke&) const = default;
};

struct KeyCase {
  const char* what;
  // A std::string and not a char pointer, because a row may contain a zero byte: the row that
  // starts with \0 passes its length of 5, without which the string would end up empty.
  std::string bytes;
  std::vector<Stroke> strokes;
};

// The key code names the key and not the character: "a" and "A" both give 0x41, and only SHIFT
// tells them apart. A modifier parameter is 1 plus Shift 1, Alt 2 and Ctrl 4, so 8 means all three
// and 5 means Ctrl. Literals are split after \x1b where a hex digit follows, since "\x1ba" would
// be read as one escape. In the row of unknown sequences the letters x, y, z and w show that
// translation resumes right after each dropped sequence.
const std::vector<KeyCase> KEY_CASES = {
    {"small and capital letters", "azAZ", {{0x41, 0}, {0x5A, 0}, {0x41, SHIFT}, {0x5A, SHIFT}}},
    {"digits", "09", {{0x30, 0}, {0x39, 0}}},
    {"shifted digits",
     ")!@#$%^&*(",
     {{0x30, SHIFT},
      {0x31, SHIFT},
      {0x32, SHIFT},
      {0x33, SHIFT},
      {0x34, SHIFT},
      {0x35, SHIFT},
      {0x36, SHIFT},
      {0x37, SHIFT},
      {0x38, SHIFT},
      {0x39, SHIFT}}},
    {"OEM keys plain",
     ";=,-./`[\\]'",
     {{0xBA, 0},
      {0xBB, 0},
      {0xBC, 0},
      {0xBD, 0},
      {0xBE, 0},
      {0xBF, 0},
      {0xC0, 0},
      {0xDB, 0},
      {0xDC, 0},
      {0xDD, 0},
      {0xDE, 0}}},
    {"OEM keys shifted",
     ":+<_>?~{|}\"",
     {{0xBA, SHIFT},
      {0xBB, SHIFT},
      {0xBC, SHIFT},
      {0xBD, SHIFT},
      {0xBE, SHIFT},
      {0xBF, SHIFT},
      {0xC0, SHIFT},
      {0xDB, SHIFT},
      {0xDC, SHIFT},
      {0xDD, SHIFT},
      {0xDE, SHIFT}}},
    {"space, Enter as CR or LF, Tab", " \r\n\t", {{0x20, 0}, {0x0D, 0}, {0x0D, 0}, {0x09, 0}}},
    {"Backspace from DEL and from BS", "\x7f\b", {{0x08, 0}, {0x08, 0}}},
    {"control characters are Ctrl with their letter",
     "\x01\x03\x1a",
     {{0x41, CTRL}, {0x43, CTRL}, {0x5A, CTRL}}},
    {"Ctrl with the other keys",
     std::string("\0\x1c\x1d\x1e\x1f", 5),
     {{0x20, CTRL}, {0xDC, CTRL}, {0xDD, CTRL}, {0x36, CTRL | SHIFT}, {0xBD, CTRL | SHIFT}}},
    {"a lone Escape", "\x1b", {{0x1B, 0}}},
    {"two Escapes", "\x1b\x1b", {{0x1B, 0}, {0x1B, 0}}},
    {"arrows, CSI form",
     "\x1b[A\x1b[B\x1b[C\x1b[D",
     {{0x26, ENH}, {0x28, ENH}, {0x27, ENH}, {0x25, ENH}}},
    {"arrows, SS3 form", "\x1bOA\x1bOD", {{0x26, ENH}, {0x25, ENH}}},
    {"Home and End in three forms",
     "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
     {{0x24, ENH},
      {0x23, ENH},
      {0x24, ENH},
      {0x23, ENH},
      {0x24, ENH},
      {0x23, ENH},
      {0x24, ENH},
      {0x23, ENH}}},
    {"Insert, Delete, Page Up, Page Down",
     "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
     {{0x2D, ENH}, {0x2E, ENH}, {0x21, ENH}, {0x22, ENH}}},
    {"F1 to F4, SS3 form",
     "\x1bOP\x1bOQ\x1bOR\x1bOS",
     {{0x70, 0}, {0x71, 0}, {0x72, 0}, {0x73, 0}}},
    {"F1 to F12, tilde form",
     "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~"
     "\x1b[24~",
     {{0x70, 0},
      {0x71, 0},
      {0x72, 0},
      {0x73, 0},
      {0x74, 0},
      {0x75, 0},
      {0x76, 0},
      {0x77, 0},
      {0x78, 0},
      {0x79, 0},
      {0x7A, 0},
      {0x7B, 0}}},
    {"F1 to F5 of the Linux console", "\x1b[[A\x1b[[E", {{0x70, 0}, {0x74, 0}}},
    {"modifier parameters",
     "\x1b[1;2A\x1b[1;5D\x1b[1;3H\x1b[1;8C\x1b[3;5~\x1b[15;2~\x1b[1;5P",
     {{0x26, ENH | SHIFT},
      {0x25, ENH | CTRL},
      {0x24, ENH | ALT},
      {0x27, ENH | SHIFT | ALT | CTRL},
      {0x2E, ENH | CTRL},
      {0x74, SHIFT},
      {0x70, CTRL}}},
    {"old SS3 form with the modifier alone", "\x1bO2P", {{0x70, SHIFT}}},
    {"Shift+Tab", "\x1b[Z", {{0x09, SHIFT}}},
    {"Alt with a key",
     "\x1b"
     "a\x1b"
     "A\x1b\x7f",
     {{0x41, ALT}, {0x41, ALT | SHIFT}, {0x08, ALT}}},
    {"unknown sequences are dropped whole",
     "\x1b[99~x\x1b[?1;2cy\x1b[1$Az\x1b[31mw",
     {{0x58, 0}, {0x59, 0}, {0x5A, 0}, {0x57, 0}}},
    {"a control byte ends a broken sequence and counts", "\x1b[1\ra", {{0x0D, 0}, {0x41, 0}}},
    {"bytes of no US key are dropped", "\xc3\xa9x", {{0x58, 0}}},
    {"an unfinished sequence at the end is dropped", "q\x1b[1;5", {{0x51, 0}}},
};

constexpr uint8_t VK_SHIFT = 0x10;
constexpr uint8_t VK_CONTROL = 0x11;
constexpr uint8_t VK_MENU = 0x12;

// Tells a modifier's own events from those of the key it modifies. strokesOf relies on it to find
// where a stroke's leading presses end.
bool isModifierKey(uint8_t key) {
  return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU;
}

// The strokes that the events carry, each checked to be a key's press and release inside
// the press and release of its modifiers.
std::vector<Stroke> strokesOf(const std::vector<KeyEvent>& events) {
  std::vector<Stroke> strokes;
  size_t i = 0;
  while (i < events.size()) {
    // Collected anew for each stroke, in press order, so that the releases can be checked against
    // it backwards.
    std::vector<KeyEvent> modifiers;
    while (i < events.size() && isModifierKey(events[i].virtualKeyCode)) {
      EXPECT_EQ(events[i].keyDown, 1) << "event " << i;
      // The index moves on even when the expectation above fails, so wrong events are reported
      // without stalling the loop.
      modifiers.push_back(events[i++]);
    }
    // The key needs two events, its press at i and its release at i + 1. With fewer left the reads
    // below would run past the end.
    if (i + 1 >= events.size()) {
      ADD_FAILURE() << "a stroke without its key at event " << i;
      break;
    }
    const KeyEvent& press = events[i];
    const KeyEvent& release = events[i + 1];
    EXPECT_EQ(press.keyDown, 1);
    EXPECT_EQ(release.keyDown, 0);
    EXPECT_EQ(release.virtualKeyCode, press.virtualKeyCode);
    // The modifiers are still held when the key goes up, so its release must carry the same bits
    // as its press.
    EXPECT_EQ(release.controlKeyState, press.controlKeyState);
    strokes.push_back({press.virtualKeyCode, press.controlKeyState});
    i += 2;
    // The test compares m before lowering it, so the body sees size - 1 down to 0 and the unsigned
    // counter is never used after it wraps. For Ctrl+Shift+6 the presses are 0x11, 0x10 and the
    // releases must be 0x10, 0x11.
    for (size_t m = modifiers.size(); m-- > 0; ++i) {
      if (i >= events.size()) {
        ADD_FAILURE() << "a modifier is never released";
        return strokes;
      }
      EXPECT_EQ(events[i].keyDown, 0);
      EXPECT_EQ(events[i].virtualKeyCode, modifiers[m].virtualKeyCode) << "released in reverse";
    }
  }
  return strokes;
}

TEST(TerminalKeys, TableOfStrokes) {
  for (const KeyCase& c : KEY_CASES) {
    SCOPED_TRACE(c.what);
    // The longest row is the eleven shifted OEM keys: four events each, 44 in all, so no row is
    // cut short by a full array.
    std::array<KeyEvent, 64> events{};
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    TerminalTranslation done = translateTerminalBytes(bytes, true, events);
    // Dropped bytes count as used too, even an unfinished sequence at the end, because the call
    // says that no more input follows.
    EXPECT_EQ(done.bytesUsed, c.bytes.size());
    std::vector<KeyEvent> taken(events.begin(), events.begin() + done.eventCount);
    EXPECT_EQ(strokesOf(taken), c.strokes);
  }
}

// One raw event in the order the rows below are written: state, down, key. Unlike a Stroke it
// keeps presses and releases apart.
struct Event {
  uint16_t state;
  uint8_t down;
  uint8_t key;
  bool operator==(const Event&) const = default;
};

// As a Windows console reports them: a modifier's press already has its bit, its release
// no longer has it; the enhanced bit belongs to the arrow alone.
TEST(TerminalKeys, ModifiersArePressedBeforeTheKeyAndReleasedAfterIt) {
  // With two modifiers the state builds up and falls back one bit at a time: for Ctrl+Shift+6 it
  // runs 0x08, 0x18, 0x18, 0x18, 0x08, 0x00. Shift is pressed last and released first in both such
  // rows.
  const std::vector<std::pair<std::string, std::vector<Event>>> cases = {
      {"A", {{0x10, 1, 0x10}, {0x10, 1, 0x41}, {0x10, 0, 0x41}, {0x00, 0, 0x10}}},
      {"\x15",  // Ctrl+U
       {{0x08, 1, 0x11}, {0x08, 1, 0x55}, {0x08, 0, 0x55}, {0x00, 0, 0x11}}},
      {"\x1e",  // Ctrl+Shift+6
       {{0x08, 1, 0x11},
        {0x18, 1, 0x10},
        {0x18, 1, 0x36},
        {0x18, 0, 0x36},
        {0x08, 0, 0x10},
        {0x00, 0, 0x11}}},
      {"\x1b[1;2A",  // Shift+Up
       {{0x10, 1, 0x10}, {0x110, 1, 0x26}, {0x110, 0, 0x26}, {0x00, 0, 0x10}}},
      {"\x1b"
       "B",  // Alt+Shift+B
       {{0x02, 1, 0x12},
        {0x12, 1, 0x10},
        {0x12, 1, 0x42},
        {0x12, 0, 0x42},
        {0x02, 0, 0x10},
        {0x00, 0, 0x12}}},
      {"b", {{0x00, 1, 0x42}, {0x00, 0, 0x42}}},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    std::array<KeyEvent, 16> events{};
    TerminalTranslation done = translateTerminalBytes(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), true, events);
    EXPECT_EQ(done.bytesUsed, bytes.size());
    std::vector<Event> taken;
    for (size_t i = 0; i < done.eventCount; ++i) {
      taken.push_back({events[i].controlKeyState, events[i].keyDown, events[i].virtualKeyCode});
    }
    EXPECT_EQ(taken, expected);
  }
}

TEST(TerminalKeys, UnfinishedTailWaitsForItsRestWhenMoreIsOnItsWay) {
  const std::string bytes = "a\x1b[1;";
  std::array<KeyEvent, 8> events{};
  auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  TerminalTranslation done = translateTerminalBytes(span, false, events);
  // Only the "a" is used, giving its press and release. The four bytes of the open sequence stay
  // with the caller, who has to pass them again together with what follows.
  EXPECT_EQ(done.bytesUsed, 1u);
  EXPECT_EQ(done.eventCount, 2u);
  const std::string lone = "\x1b";
  // The same byte with true is the Escape key in the table; with false it has to wait.
  done = translateTerminalBytes(std::span(reinterpret_cast<const uint8_t*>(lone.data()), 1), false,
                                events);
  EXPECT_EQ(done.bytesUsed, 0u) << "an Escape may still begin a sequence";
}

TEST(TerminalKeys, StopsWhenTheEventsAreFullAndKeepsTheRest) {
  // The "a" takes two of the five events. The "B" needs four, for Shift and the key, and only
  // three are left, so translation stops before it. The "c" would fit but is not taken ahead of
  // its turn.
  const std::string bytes = "aBc";
  // Room for one stroke and part of a shifted one: no stroke is ever split.
  std::array<KeyEvent, 5> events{};
  TerminalTranslation done = translateTerminalBytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), true, events);
  EXPECT_EQ(done.bytesUsed, 1u);
  EXPECT_EQ(done.eventCount, 2u);
}

TEST(TerminalKeys, OverlongSequenceIsCutSoTheBufferNeverStalls) {
  // A sequence start and 100 parameter digits without a final byte. Were it treated as merely
  // unfinished, a caller with a full buffer could neither use bytes nor read more. The test asks
  // only for some progress, not for a certain length.
  std::string bytes = "\x1b[" + std::string(100, '1');
  std::array<KeyEvent, 8> events{};
  TerminalTranslation done = translateTerminalBytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), false, events);
  EXPECT_GT(done.bytesUsed, 0u);
}

}  // namespace
