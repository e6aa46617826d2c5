#include "drivers/common/scan_note.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/thread_safety.h"

namespace scannote {
namespace {

struct Told {
  bool set = false;
  uint32_t kind = MPUSB_SCAN_NOTHING;
  std::array<char, MPUSB_REASON_SIZE> text{};
};

constexpr size_t ASPECTS = static_cast<size_t>(Aspect::count);

// Guards the note below. The drivers' own locks may be held when noteLock is taken, never
// the other way round; no lock is taken after it.
Mutex noteLock;
std::array<Told, ASPECTS> aspects GUARDED_BY(noteLock);
uint32_t boardsSeen GUARDED_BY(noteLock) = 0;

}  // namespace

void set(Aspect aspect, uint32_t kind, const char* format, ...) {
  Told told;
  told.set = true;
  told.kind = kind;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(told.text.data(), told.text.size(), format, arguments);
  va_end(arguments);
  MutexLock hold(noteLock);
  aspects[static_cast<size_t>(aspect)] = told;
}

void clear(Aspect aspect) {
  MutexLock hold(noteLock);
  aspects[static_cast<size_t>(aspect)].set = false;
}

void setBoardsSeen(uint32_t count) {
  MutexLock hold(noteLock);
  boardsSeen = count;
}

void fill(MPUSB_SCAN_NOTE* note, const char* driver, const char* server) {
  std::memset(note, 0, sizeof *note);
  copyText(note->driver, driver);
  copyText(note->server, server);
  MutexLock hold(noteLock);
  note->boardsSeen = boardsSeen;
  for (const Told& told : aspects) {
    if (!told.set) continue;
    note->kind = told.kind;
    copyText(note->text, told.text.data());
    return;
  }
}

bool readChoice(DeviceChoice* choice, bool (*fits)(ChoiceKind), const char* accepted) {
  const char* setting = std::getenv(DEVICE_CHOICE_VARIABLE);
  if (!deviceChoiceFromEnvironment(choice)) {
    set(Aspect::choiceSetting, MPUSB_SCAN_SETTING, "%s=%s is malformed: give %s",
        DEVICE_CHOICE_VARIABLE, setting, accepted);
    return false;
  }
  if (!fits(choice->kind)) {
    set(Aspect::choiceSetting, MPUSB_SCAN_SETTING, "%s=%s: this driver chooses a board by %s",
        DEVICE_CHOICE_VARIABLE, setting, accepted);
    return false;
  }
  clear(Aspect::choiceSetting);
  return true;
}

void noteCount(const DeviceChoice& choice, uint32_t seen, uint32_t chosen) {
  setBoardsSeen(seen);
  if (choice.kind == ChoiceKind::everyBoard || chosen > 0 || seen == 0) {
    clear(Aspect::choice);
    return;
  }
  const char* setting = std::getenv(DEVICE_CHOICE_VARIABLE);
  if (seen == 1) {
    set(Aspect::choice, MPUSB_SCAN_NOT_CHOSEN,
        "%s=%s names another board than the one seen (brinehost --list shows it)",
        DEVICE_CHOICE_VARIABLE, setting);
    return;
  }
  set(Aspect::choice, MPUSB_SCAN_NOT_CHOSEN,
      "%s=%s matches none of the %u boards seen (brinehost --list shows them)",
      DEVICE_CHOICE_VARIABLE, setting, seen);
}

void copyText(char* field, size_t size, const char* text) {
  if (size == 0) return;
  size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length >= size) length = size - 1;
  if (length > 0) std::memcpy(field, text, length);
  field[length] = '\0';
}

}  // namespace scannote
