// The machine field of a PE file, which names a DLL of the wrong architecture on Windows.
#include "platform/win32/pe_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/literal_bytes.h"

namespace {

// A file's first `size` bytes: "MZ", the PE header's offset at 0x3c, and the bytes
// `atOffset` wherever that offset points (if they fit).
std::vector<uint8_t> fileHead(size_t size, const std::string& offset, size_t where,
                              const std::string& atOffset) {
  std::vector<uint8_t> head(size, 0);
  std::vector<uint8_t> start = literalBytes("4d 5a");
  std::copy(start.begin(), start.end(), head.begin());
  std::vector<uint8_t> field = literalBytes(offset);
  std::copy(field.begin(), field.end(), head.begin() + 0x3c);
  std::vector<uint8_t> pe = literalBytes(atOffset);
  for (size_t k = 0; k < pe.size() && where + k < size; ++k) head[where + k] = pe[k];
  return head;
}

struct HeadCase {
  const char* what;
  std::vector<uint8_t> head;
  uint16_t machine;
};

TEST(PeMachine, ReadsTheMachineFieldOrNothing) {
  const HeadCase cases[] = {
      {"32-bit, as MinGW links it", fileHead(512, "80 00 00 00", 0x80, "50 45 00 00 4c 01"),
       0x014c},
      {"64-bit, offset beyond its low byte",
       fileHead(1024, "08 01 00 00", 0x108, "50 45 00 00 64 86"), 0x8664},
      {"ARM64", fileHead(512, "40 00 00 00", 0x40, "50 45 00 00 64 aa"), 0xaa64},
      {"no MZ at the start",
       [] {
         std::vector<uint8_t> head = fileHead(512, "40 00 00 00", 0x40, "50 45 00 00 4c 01");
         head[0] = 'N';
         return head;
       }(),
       0},
      {"no PE signature", fileHead(512, "40 00 00 00", 0x40, "50 45 00 01 4c 01"), 0},
      {"offset's high byte far beyond the file",
       fileHead(512, "40 00 00 01", 0x40, "50 45 00 00 4c 01"), 0},
      {"offset at the very end", fileHead(512, "00 02 00 00", 0x200, ""), 0},
      {"machine field cut off after its first byte",
       fileHead(0x45, "40 00 00 00", 0x40, "50 45 00 00 4c 01"), 0},
      {"shorter than the offset field", fileHead(0x3f, "40 00 00", 0x40, ""), 0},
      {"empty", {}, 0},
  };
  for (const HeadCase& c : cases) {
    EXPECT_EQ(peMachine(c.head), c.machine) << c.what;
  }
}

TEST(PeMachine, NamesTheMachinesOfWindowsPcs) {
  EXPECT_STREQ(peMachineWords(0x014c), "32-bit");
  EXPECT_STREQ(peMachineWords(0x8664), "64-bit");
  EXPECT_STREQ(peMachineWords(0xaa64), "ARM64");
  EXPECT_EQ(peMachineWords(0x01c4), nullptr);  // 32-bit ARM, which no brinehost.exe is
}

}  // namespace
