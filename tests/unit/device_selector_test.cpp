#include "drivers/common/device_selector.h"

#include <gtest/gtest.h>

namespace {

struct SelectorCase {
  const char* text;
  bool valid;
  uint16_t vendorId;
  uint16_t productId;
};

const SelectorCase CASES[] = {
    {"vid_ffe0&pid_3b5c", true, 0xFFE0, 0x3B5C},
    {"VID_FFE0&PID_3B5C", true, 0xFFE0, 0x3B5C},
    {"vid_04D8&pid_000c", true, 0x04D8, 0x000C},
    {"vid_ffe0&pid_3b5", false, 0, 0},
    {"vid_ffe0&pid_3b5c0", false, 0, 0},
    {"vid_ffe0pid_3b5c", false, 0, 0},
    {"vid_fge0&pid_3b5c", false, 0, 0},
    {"pid_3b5c&vid_ffe0", false, 0, 0},
    {"", false, 0, 0},
    {nullptr, false, 0, 0},
};

TEST(DeviceSelector, TableOfTexts) {
  for (const SelectorCase& c : CASES) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    DeviceSelector selector{1, 2};
    ASSERT_EQ(parseDeviceSelector(c.text, &selector), c.valid);
    if (!c.valid) {
      EXPECT_EQ(selector.vendorId, 1) << "left alone";
      continue;
    }
    EXPECT_EQ(selector.vendorId, c.vendorId);
    EXPECT_EQ(selector.productId, c.productId);
  }
}

}  // namespace
