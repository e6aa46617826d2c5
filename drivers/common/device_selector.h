// The selector text that names a device by its ids: "vid_XXXX&pid_YYYY", hex in either case.
#pragma once

#include <cstdint>

struct DeviceSelector {
  uint16_t vendorId;
  uint16_t productId;
};

// True when `text` is a well-formed selector, whose ids then go to *selector.
inline bool parseDeviceSelector(const char* text, DeviceSelector* selector) {
  if (text == nullptr) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto readId = [&](const char*& p, const char* prefix, uint16_t* id) {
    for (; *prefix != '\0'; ++prefix, ++p) {
      if (lower(*p) != *prefix) return false;
    }
    uint32_t value = 0;
    for (int digit = 0; digit < 4; ++digit, ++p) {
      char c = lower(*p);
      int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (nibble < 0) return false;
      value = value << 4 | static_cast<uint32_t>(nibble);
    }
    *id = static_cast<uint16_t>(value);
    return true;
  };
  const char* p = text;
  DeviceSelector parsed{};
  if (!readId(p, "vid_", &parsed.vendorId) || *p++ != '&' ||
      !readId(p, "pid_", &parsed.productId) || *p != '\0') {
    return false;
  }
  *selector = parsed;
  return true;
}
