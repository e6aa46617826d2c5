#include "platform/posix/terminal_keys.h"

#include <array>
#include <string_view>

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t DEL = 0x7F;

// Windows virtual-key codes of the keys that are no character of their own.
constexpr uint8_t VK_BACK = 0x08;
constexpr uint8_t VK_TAB = 0x09;
constexpr uint8_t VK_RETURN = 0x0D;
constexpr uint8_t VK_SHIFT = 0x10;
constexpr uint8_t VK_CONTROL = 0x11;
constexpr uint8_t VK_MENU = 0x12;
constexpr uint8_t VK_ESCAPE = 0x1B;
constexpr uint8_t VK_SPACE = 0x20;
constexpr uint8_t VK_PRIOR = 0x21;
constexpr uint8_t VK_NEXT = 0x22;
constexpr uint8_t VK_END = 0x23;
constexpr uint8_t VK_HOME = 0x24;
constexpr uint8_t VK_LEFT = 0x25;
constexpr uint8_t VK_UP = 0x26;
constexpr uint8_t VK_RIGHT = 0x27;
constexpr uint8_t VK_DOWN = 0x28;
constexpr uint8_t VK_INSERT = 0x2D;
constexpr uint8_t VK_DELETE = 0x2E;
constexpr uint8_t VK_F1 = 0x70;
constexpr uint8_t VK_OEM_MINUS = 0xBD;
constexpr uint8_t VK_OEM_5 = 0xDC;
constexpr uint8_t VK_OEM_6 = 0xDD;

// A sequence longer than this is no key's; cutting it here bounds what waits for its end.
constexpr size_t SEQUENCE_LIMIT = 32;
constexpr size_t PARAMETER_LIMIT = 2;
constexpr unsigned PARAMETER_MAX = 1000;

struct Stroke {
  uint8_t key = 0;  // 0: no key of the US layout
  uint16_t state = 0;
};

enum class Parse { Key, Dropped, Unfinished };

struct Parsed {
  Parse result;
  size_t length;
  Stroke stroke;
};

struct OemKey {
  char plain;
  char shifted;
  uint8_t key;
};

constexpr std::array<OemKey, 11> OEM_KEYS = {{{';', ':', 0xBA},
                                              {'=', '+', 0xBB},
                                              {',', '<', 0xBC},
                                              {'-', '_', 0xBD},
                                              {'.', '>', 0xBE},
                                              {'/', '?', 0xBF},
                                              {'`', '~', 0xC0},
                                              {'[', '{', 0xDB},
                                              {'\\', '|', 0xDC},
                                              {']', '}', 0xDD},
                                              {'\'', '"', 0xDE}}};

// The digit keys' shifted characters, from 0 to 9.
constexpr std::string_view SHIFTED_DIGITS = ")!@#$%^&*(";

// The key that types a single byte on a US keyboard.
Stroke characterStroke(uint8_t c) {
  if (c >= 'a' && c <= 'z') return {static_cast<uint8_t>(c - 'a' + 'A'), 0};
  if (c >= 'A' && c <= 'Z') return {c, KEY_SHIFT};
  if (c >= '0' && c <= '9') return {c, 0};
  size_t digit = SHIFTED_DIGITS.find(static_cast<char>(c));
  if (digit != std::string_view::npos) return {static_cast<uint8_t>('0' + digit), KEY_SHIFT};
  for (const OemKey& oem : OEM_KEYS) {
    if (c == static_cast<uint8_t>(oem.plain)) return {oem.key, 0};
    if (c == static_cast<uint8_t>(oem.shifted)) return {oem.key, KEY_SHIFT};
  }
  switch (c) {
    case ' ':
      return {VK_SPACE, 0};
    // Enter reaches a program as CR or, where the terminal maps it, as LF.
    case '\r':
    case '\n':
      return {VK_RETURN, 0};
    case '\t':
      return {VK_TAB, 0};
    case DEL:
    case '\b':
      return {VK_BACK, 0};
    case ESC:
      return {VK_ESCAPE, 0};
    case 0x00:
      return {VK_SPACE, KEY_LEFT_CTRL};
    case 0x1C:
      return {VK_OEM_5, KEY_LEFT_CTRL};
    case 0x1D:
      return {VK_OEM_6, KEY_LEFT_CTRL};
    case 0x1E:
      return {'6', KEY_LEFT_CTRL | KEY_SHIFT};
    case 0x1F:
      return {VK_OEM_MINUS, KEY_LEFT_CTRL | KEY_SHIFT};
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1A) return {static_cast<uint8_t>('A' + c - 1), KEY_LEFT_CTRL};
  return {};
}

// The xterm modifier parameter: 1 + a sum of 1 Shift, 2 Alt, 4 Ctrl (8 Meta has no key).
uint16_t modifierState(unsigned parameter) {
  if (parameter < 2) return 0;
  unsigned bits = parameter - 1;
  uint16_t state = 0;
  if ((bits & 1) != 0) state |= KEY_SHIFT;
  if ((bits & 2) != 0) state |= KEY_LEFT_ALT;
  if ((bits & 4) != 0) state |= KEY_LEFT_CTRL;
  return state;
}

// The key of a "CSI n ~" sequence, or 0.
uint8_t tildeKey(unsigned number) {
  switch (number) {
    case 1:
    case 7:
      return VK_HOME;
    case 2:
      return VK_INSERT;
    case 3:
      return VK_DELETE;
    case 4:
    case 8:
      return VK_END;
    case 5:
      return VK_PRIOR;
    case 6:
      return VK_NEXT;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return static_cast<uint8_t>(VK_F1 + number - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return static_cast<uint8_t>(VK_F1 + 5 + number - 17);
    case 23:
    case 24:
      return static_cast<uint8_t>(VK_F1 + 10 + number - 23);
    default:
      return 0;
  }
}

// The key of a sequence's final letter (CSI or SS3), or 0.
uint8_t letterKey(uint8_t final) {
  switch (final) {
    case 'A':
      return VK_UP;
    case 'B':
      return VK_DOWN;
    case 'C':
      return VK_RIGHT;
    case 'D':
      return VK_LEFT;
    case 'H':
      return VK_HOME;
    case 'F':
      return VK_END;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return static_cast<uint8_t>(VK_F1 + final - 'P');
    default:
      return 0;
  }
}

bool isEnhanced(uint8_t key) {
  return (key >= VK_PRIOR && key <= VK_DOWN) || key == VK_INSERT || key == VK_DELETE;
}

Parsed keyOf(size_t length, uint8_t key, uint16_t state) {
  if (key == 0) return {Parse::Dropped, length, {}};
  if (isEnhanced(key)) state |= KEY_ENHANCED;
  return {Parse::Key, length, {key, state}};
}

// A sequence "ESC [ ..." or "ESC O ...": parameters, intermediates and one final byte.
Parsed parseSequence(std::span<const uint8_t> bytes) {
  bool ss3 = bytes[1] == 'O';
  // The Linux console's F1 to F5: ESC [ [ A to E.
  if (!ss3 && bytes.size() >= 3 && bytes[2] == '[') {
    if (bytes.size() == 3) return {Parse::Unfinished, 3, {}};
    uint8_t letter = bytes[3];
    if (letter >= 'A' && letter <= 'E')
      return keyOf(4, static_cast<uint8_t>(VK_F1 + letter - 'A'), 0);
    return {Parse::Dropped, letter >= 0x20 && letter <= 0x7E ? size_t{4} : size_t{3}, {}};
  }
  std::array<unsigned, PARAMETER_LIMIT> parameters{};
  size_t parameterCount = 0;
  bool digitSeen = false;
  bool unknownForm = false;  // private markers or intermediates
  for (size_t i = 2; i < bytes.size(); ++i) {
    if (i >= SEQUENCE_LIMIT) return {Parse::Dropped, i, {}};
    uint8_t b = bytes[i];
    if (b >= '0' && b <= '9') {
      if (parameterCount < PARAMETER_LIMIT) {
        unsigned& value = parameters[parameterCount];
        value = value * 10 + (b - '0');
        if (value > PARAMETER_MAX) value = PARAMETER_MAX;
      }
      digitSeen = true;
    } else if (b == ';') {
      ++parameterCount;
      digitSeen = false;
    } else if (b >= 0x20 && b <= 0x3F) {
      unknownForm = true;
    } else if (b >= 0x40 && b <= 0x7E) {
      size_t length = i + 1;
      if (digitSeen) ++parameterCount;
      if (unknownForm || parameterCount > PARAMETER_LIMIT) return {Parse::Dropped, length, {}};
      if (b == '~') {
        if (ss3) return {Parse::Dropped, length, {}};
        return keyOf(length, tildeKey(parameters[0]), modifierState(parameters[1]));
      }
      if (!ss3 && b == 'Z') return keyOf(length, VK_TAB, KEY_SHIFT);
      // "CSI 1;5A" carries the modifier second; old forms like "ESC O 5P" carry it alone.
      unsigned modifier = parameterCount == 2 ? parameters[1] : parameters[0];
      return keyOf(length, letterKey(b), modifierState(modifier));
    } else {
      // A control byte cannot be part of a sequence: it ends the broken one before it.
      return {Parse::Dropped, i, {}};
    }
  }
  return {Parse::Unfinished, bytes.size(), {}};
}

// Bytes that begin with ESC: a sequence, Alt with a key, or the Escape key itself.
Parsed parseEscape(std::span<const uint8_t> bytes) {
  if (bytes.size() == 1) return {Parse::Unfinished, 1, {}};
  uint8_t next = bytes[1];
  if (next == '[' || next == 'O') return parseSequence(bytes);
  if (next == ESC) return keyOf(1, VK_ESCAPE, 0);
  // Terminals send Alt with a key as ESC before the key's character.
  Stroke stroke = characterStroke(next);
  return keyOf(2, stroke.key, static_cast<uint16_t>(stroke.state | KEY_LEFT_ALT));
}

struct Modifier {
  uint16_t state;
  uint8_t key;
};

// The order in which a hand presses the modifiers of a stroke; they are let go in reverse.
constexpr std::array<Modifier, 3> MODIFIERS = {
    {{KEY_LEFT_CTRL, VK_CONTROL}, {KEY_LEFT_ALT, VK_MENU}, {KEY_SHIFT, VK_SHIFT}}};

size_t strokeEventCount(const Stroke& stroke) {
  size_t count = 2;
  for (const Modifier& modifier : MODIFIERS) {
    if ((stroke.state & modifier.state) != 0) count += 2;
  }
  return count;
}

// The events of one stroke as a Windows console reports them: each modifier's press, the
// key's press and release, each modifier's release. A modifier's own event carries the
// state after it, so its press has its bit and its release has not.
size_t putStrokeEvents(const Stroke& stroke, std::span<KeyEvent> events) {
  size_t count = 0;
  uint16_t held = 0;
  for (const Modifier& modifier : MODIFIERS) {
    if ((stroke.state & modifier.state) == 0) continue;
    held = static_cast<uint16_t>(held | modifier.state);
    events[count++] = {held, 1, modifier.key};
  }
  events[count++] = {stroke.state, 1, stroke.key};
  events[count++] = {stroke.state, 0, stroke.key};
  for (size_t i = MODIFIERS.size(); i-- > 0;) {
    if ((stroke.state & MODIFIERS[i].state) == 0) continue;
    held = static_cast<uint16_t>(held & ~MODIFIERS[i].state);
    events[count++] = {held, 0, MODIFIERS[i].key};
  }
  return count;
}

}  // namespace

TerminalTranslation translateTerminalBytes(std::span<const uint8_t> bytes, bool allWaiting,
                                           std::span<KeyEvent> events) {
  TerminalTranslation done{0, 0};
  while (done.bytesUsed < bytes.size()) {
    std::span<const uint8_t> rest = bytes.subspan(done.bytesUsed);
    Parsed parsed{Parse::Key, 1, characterStroke(rest[0])};
    if (rest[0] == ESC) {
      parsed = parseEscape(rest);
    } else if (parsed.stroke.key == 0) {
      parsed.result = Parse::Dropped;
    }
    if (parsed.result == Parse::Unfinished) {
      if (!allWaiting) break;
      parsed = rest.size() == 1 ? keyOf(1, VK_ESCAPE, 0) : Parsed{Parse::Dropped, rest.size(), {}};
    }
    if (parsed.result == Parse::Key) {
      // A stroke is never split: what does not fit waits for room.
      if (done.eventCount + strokeEventCount(parsed.stroke) > events.size()) break;
      done.eventCount += putStrokeEvents(parsed.stroke, events.subspan(done.eventCount));
    }
    done.bytesUsed += parsed.length;
  }
  return done;
}
