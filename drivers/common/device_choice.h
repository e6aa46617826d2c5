// MPUSBAPI_DEVICE: which one of the boards that answer to the selector the drivers count
// and open. "serial=VB0001" (the board's serial number text), "path=1-2.3" (bus, then the
// ports from the root hub), "busid=1-1" (the bus id on a USB/IP server). Unset or empty:
// every board.
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>

enum class ChoiceKind { everyBoard, serial, path, busid };

struct DeviceChoice {
  ChoiceKind kind = ChoiceKind::everyBoard;
  std::array<char, 128> value{};  // NUL-terminated
};

inline constexpr const char* DEVICE_CHOICE_VARIABLE = "MPUSBAPI_DEVICE";

// True when `text` (null for unset) is a well-formed choice, which then goes to *choice.
inline bool parseDeviceChoice(const char* text, DeviceChoice* choice) {
  DeviceChoice parsed;
  if (text == nullptr || *text == '\0') {
    *choice = parsed;
    return true;
  }
  struct Key {
    const char* prefix;
    ChoiceKind kind;
  };
  constexpr Key KEYS[] = {
      {"serial=", ChoiceKind::serial}, {"path=", ChoiceKind::path}, {"busid=", ChoiceKind::busid}};
  for (const Key& key : KEYS) {
    size_t prefixLength = std::strlen(key.prefix);
    if (std::strncmp(text, key.prefix, prefixLength) != 0) continue;
    const char* value = text + prefixLength;
    size_t length = std::strlen(value);
    if (length == 0 || length >= parsed.value.size()) return false;
    parsed.kind = key.kind;
    std::memcpy(parsed.value.data(), value, length + 1);
    *choice = parsed;
    return true;
  }
  return false;
}

// The choice that the environment names; false when it is malformed, which matches nothing.
inline bool deviceChoiceFromEnvironment(DeviceChoice* choice) {
  return parseDeviceChoice(std::getenv(DEVICE_CHOICE_VARIABLE), choice);
}
