// A driver library with ten of the eleven entry points: _MPUSBReadInt is missing.
#include "contracts/mpusbapi.h"

extern "C" {
// Stubs with C linkage that touch no device and ignore whatever they are passed: each returns 0,
// except the open call, which returns the invalid handle.
uint32_t _MPUSBGetDLLVersion(void) {
  return 0;
}
uint32_t _MPUSBGetDeviceCount(const char*) {
  return 0;
}
// Failure here is MPUSB_INVALID_HANDLE_VALUE rather than 0, so a caller comparing against that
// value sees no device opened.
MPUSB_HANDLE _MPUSBOpen(uint32_t, const char*, const char*, uint32_t, uint32_t) {
  return MPUSB_INVALID_HANDLE_VALUE;
}
// The count behind the pointer is left unwritten, so it keeps the caller's earlier value.
uint32_t _MPUSBRead(MPUSB_HANDLE, void*, uint32_t, uint32_t*, uint32_t) {
  return 0;
}
uint32_t _MPUSBWrite(MPUSB_HANDLE, const void*, uint32_t, uint32_t*, uint32_t) {
  return 0;
}
uint32_t _MPUSBGetStringDescriptor(MPUSB_HANDLE, uint8_t, uint16_t, void*, uint32_t, uint32_t*) {
  return 0;
}
uint32_t _MPUSBGetDeviceDescriptor(MPUSB_HANDLE, void*, uint32_t, uint32_t*) {
  return 0;
}
uint32_t _MPUSBGetConfigurationDescriptor(MPUSB_HANDLE, uint8_t, void*, uint32_t, uint32_t*) {
  return 0;
}
uint32_t _MPUSBSetConfiguration(MPUSB_HANDLE, uint16_t) {
  return 0;
}
uint32_t _MPUSBClose(MPUSB_HANDLE) {
  return 0;
}
}
