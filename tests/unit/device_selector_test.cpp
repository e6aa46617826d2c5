#include "drivers/common/device_selector.h"

#include <gtest/gtest.h>

#include <string>

#include "drivers/common/device_choice.h"

namespace {

struct SelectorCase {
  const char* text;
  bool valid;
  uint16_t vendorId;
  uint16_t productId;
};

const SelectorCase SELECTOR_CASES[] = {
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
  for (const SelectorCase& c : SELECTOR_CASES) {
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

// MPUSBAPI_DEVICE's choice of one board: what each driver then compares with its boards.
TEST(DeviceChoice, TableOfTexts) {
  struct ChoiceCase {
    const char* text;
    bool valid;
    ChoiceKind kind;
    const char* value;
  };
  const std::string longest(127, 'x');
  const std::string tooLong = "serial=" + std::string(128, 'x');
  const ChoiceCase cases[] = {
      {nullptr, true, ChoiceKind::everyBoard, ""},
      {"", true, ChoiceKind::everyBoard, ""},
      {"serial=VB0001", true, ChoiceKind::serial, "VB0001"},
      {"path=1-2.3", true, ChoiceKind::path, "1-2.3"},
      {"busid=1-1", true, ChoiceKind::busid, "1-1"},
      {"serial=", false, ChoiceKind::everyBoard, ""},
      {"Serial=VB0001", false, ChoiceKind::everyBoard, ""},
      {"VB0001", false, ChoiceKind::everyBoard, ""},
      {tooLong.c_str(), false, ChoiceKind::everyBoard, ""},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    DeviceChoice choice;
    choice.kind = ChoiceKind::path;
    ASSERT_EQ(parseDeviceChoice(c.text, &choice), c.valid);
    if (!c.valid) {
      EXPECT_EQ(choice.kind, ChoiceKind::path) << "left alone";
      continue;
    }
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_STREQ(choice.value.data(), c.value);
  }
  DeviceChoice choice;
  ASSERT_TRUE(parseDeviceChoice(("path=" + longest).c_str(), &choice));
  EXPECT_EQ(std::string(choice.value.data()), longest) << "the longest value kept whole";
}
