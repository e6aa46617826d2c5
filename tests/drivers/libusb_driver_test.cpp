// The libusb driver library on a machine where no board is attached: every call on a
// device that is not there, or on a handle that is not open, fails cleanly.
#include <gtest/gtest.h>

#include "contracts/mpusbapi.h"

namespace {

constexpr const char* SELECTOR = MPUSB_BOARD_SELECTOR;

TEST(LibusbDriver, NothingAnswersToAnUnusedSelector) {
  // No device has these ids, whatever is attached to the machine.
  EXPECT_EQ(_MPUSBGetDeviceCount("vid_0000&pid_0000"), 0u);
  EXPECT_EQ(_MPUSBOpen(0, "vid_0000&pid_0000", nullptr, MP_READ, 0), MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(_MPUSBOpen(0, "vid_0000&pid_0000", MPUSB_ENDPOINT1_PIPE, MP_READ, 0),
            MPUSB_INVALID_HANDLE_VALUE);
}

TEST(LibusbDriver, MalformedSelectorsAndPipeNamesAreRefused) {
  EXPECT_EQ(_MPUSBGetDeviceCount("vid_ffe0"), 0u);
  EXPECT_EQ(_MPUSBGetDeviceCount(nullptr), 0u);
  EXPECT_EQ(_MPUSBOpen(0, "nonsense", nullptr, MP_READ, 0), MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(_MPUSBOpen(0, SELECTOR, "\\MCHP_EP3", MP_READ, 0), MPUSB_INVALID_HANDLE_VALUE);
}

TEST(LibusbDriver, HandlesThatWereNeverOpenAreRefused) {
  uint8_t buffer[64] = {};
  uint32_t count = 99;
  for (MPUSB_HANDLE handle : {MPUSB_INVALID_HANDLE_VALUE, static_cast<MPUSB_HANDLE>(nullptr),
                              reinterpret_cast<MPUSB_HANDLE>(uintptr_t{0x1234})}) {
    EXPECT_EQ(_MPUSBRead(handle, buffer, sizeof buffer, &count, 10), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(_MPUSBWrite(handle, buffer, sizeof buffer, &count, 10), 0u);
    EXPECT_EQ(_MPUSBReadInt(handle, buffer, sizeof buffer, &count, 10), 0u);
    EXPECT_EQ(_MPUSBGetStringDescriptor(handle, 2, 0, buffer, sizeof buffer, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(_MPUSBGetDeviceDescriptor(handle, buffer, sizeof buffer, &count), 0u);
    EXPECT_EQ(_MPUSBGetConfigurationDescriptor(handle, 0, buffer, sizeof buffer, &count), 0u);
    EXPECT_EQ(_MPUSBSetConfiguration(handle, 1), 0u);
    EXPECT_EQ(_MPUSBClose(handle), 0u);
  }
  EXPECT_NE(_MPUSBGetDLLVersion(), 0u);
}

}  // namespace
