// The libusb driver library against fake boards in a umockdev testbed (run under
// umockdev-wrapper): the testbed serves sysfs, udev's view and the /dev/bus/usb nodes, so
// libusb lists and opens these boards as it would real ones. Two boards answer to the
// board's ids on different ports; a third, with other ids, has a node nobody may open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contracts/mpusbapi.h"

namespace {

constexpr const char* SELECTOR = MPUSB_BOARD_SELECTOR;
constexpr const char* LOCKED_SELECTOR = "vid_ffe0&pid_3b5d";

// The board's descriptors as the kernel shows them in sysfs: the device's with these ids
// (little-endian hex), then configuration 1 with one interface and bulk endpoints 1 and 2
// both ways.
std::string boardDescriptors(const char* vendorProductHex) {
  return std::string("12010002000000") + "40" + vendorProductHex + "0100" + "010203" + "01" +
         "09022e000101008032" + "090400000400ff0000" + "07058102400000" + "07050102400000" +
         "07058202400000" + "07050202400000";
}
const std::string BOARD_DESCRIPTORS = boardDescriptors("e0ff5c3b");
const std::string LOCKED_DESCRIPTORS = boardDescriptors("e0ff5d3b");
// A hub: its ports give the boards behind it their port paths.
const std::string HUB_DESCRIPTORS = std::string("12010002090001") + "40" + "6b1d0200" + "0100" +
                                    "000000" + "01" + "090219000101008000" + "090400000109000000" +
                                    "07058103020000";

std::string usbDevice(const std::string& sysfsPath, int bus, int address,
                      const std::string& descriptors) {
  std::array<char, 1024> text{};  // room for the longest descriptors
  std::snprintf(text.data(), text.size(),
                "P: %s\nN: bus/usb/%03d/%03d\nE: DEVNAME=/dev/bus/usb/%03d/%03d\n"
                "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=%03d\n"
                "E: DEVNUM=%03d\nA: busnum=%d\nA: devnum=%d\nA: bConfigurationValue=1\n"
                "A: speed=12\nH: descriptors=%s\n\n",
                sysfsPath.c_str(), bus, address, bus, address, bus, address, bus, address,
                descriptors.c_str());
  return text.data();
}

// Without these capabilities root, too, is refused a node whose mode is 0.
void dropFileOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  ASSERT_EQ(syscall(SYS_capget, &header, data.data()), 0);
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ASSERT_EQ(syscall(SYS_capset, &header, data.data()), 0);
}

class FakeBoards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload != nullptr && std::strstr(preload, "umockdev") != nullptr)
        << "run this program under umockdev-wrapper";
    testbed = umockdev_testbed_new();
    const char* pci = "/devices/pci0000:00/0000:00:14.0";
    std::string root1 = std::string(pci) + "/usb1";
    std::string root2 = std::string(pci) + "/usb2";
    std::string all = usbDevice(root1, 1, 1, HUB_DESCRIPTORS) +
                      usbDevice(root1 + "/1-2", 1, 5, BOARD_DESCRIPTORS) +
                      usbDevice(root1 + "/1-3", 1, 6, HUB_DESCRIPTORS) +
                      usbDevice(root1 + "/1-3/1-3.1", 1, 7, BOARD_DESCRIPTORS) +
                      usbDevice(root2, 2, 1, HUB_DESCRIPTORS) +
                      usbDevice(root2 + "/2-4", 2, 3, LOCKED_DESCRIPTORS);
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, all.c_str(), &error))
        << (error != nullptr ? error->message : "");
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string locked = std::string(root) + "/dev/bus/usb/002/003";
    g_free(root);
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    if (geteuid() == 0) dropFileOverride();
  }
  static void TearDownTestSuite() {
    if (testbed != nullptr) g_object_unref(testbed);
  }
  void SetUp() override { unsetenv("MPUSBAPI_DEVICE"); }
  void TearDown() override { unsetenv("MPUSBAPI_DEVICE"); }

  static UMockdevTestbed* testbed;
};
UMockdevTestbed* FakeBoards::testbed = nullptr;

// How many of this process's descriptors are open on the node of bus/address.
int openNodes(int bus, int address) {
  std::array<char, 32> node{};
  std::snprintf(node.data(), node.size(), "/dev/bus/usb/%03d/%03d", bus, address);
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(folder)) {
    std::array<char, 512> target{};
    ssize_t length = readlinkat(dirfd(folder), entry->d_name, target.data(), target.size() - 1);
    if (length <= 0) continue;
    size_t nodeLength = std::strlen(node.data());
    if (static_cast<size_t>(length) >= nodeLength &&
        std::strcmp(target.data() + length - nodeLength, node.data()) == 0) {
      ++count;
    }
  }
  closedir(folder);
  return count;
}

TEST_F(FakeBoards, EachChoiceCountsAndOpensItsBoard) {
  struct Row {
    const char* choice;  // MPUSBAPI_DEVICE, null for unset
    uint32_t count;
    int firstAddress;  // the node instance 0 opens on bus 1, 0 for none, -1 for either
  };
  const Row rows[] = {
      {nullptr, 2, -1},           {"", 2, -1},           {"path=1-2", 1, 5}, {"path=1-3.1", 1, 7},
      {"path=1-3", 0, 0},         {"path=1-2.1", 0, 0},  {"path=2-4", 0, 0}, {"busid=1-2", 0, 0},
      {"serial=NOT-THERE", 0, 0}, {"colour=blue", 0, 0}, {"path=", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.choice != nullptr ? row.choice : "(unset)");
    if (row.choice != nullptr) setenv("MPUSBAPI_DEVICE", row.choice, 1);
    EXPECT_EQ(_MPUSBGetDeviceCount(SELECTOR), row.count);
    MPUSB_HANDLE first = _MPUSBOpen(0, SELECTOR, nullptr, MP_READ, 0);
    EXPECT_EQ(first != MPUSB_INVALID_HANDLE_VALUE, row.firstAddress != 0);
    if (row.firstAddress > 0) {
      EXPECT_EQ(openNodes(1, row.firstAddress), 1);
      EXPECT_EQ(openNodes(1, row.firstAddress == 5 ? 7 : 5), 0);
    }
    MPUSB_HANDLE past = _MPUSBOpen(row.count, SELECTOR, nullptr, MP_READ, 0);
    EXPECT_EQ(past, MPUSB_INVALID_HANDLE_VALUE);
    if (first != MPUSB_INVALID_HANDLE_VALUE) {
      EXPECT_EQ(_MPUSBClose(first), 1u);
    }
    EXPECT_EQ(openNodes(1, 5) + openNodes(1, 7), 0);
    unsetenv("MPUSBAPI_DEVICE");
  }
}

TEST_F(FakeBoards, TheTwoInstancesAreTheTwoBoards) {
  MPUSB_HANDLE first = _MPUSBOpen(0, SELECTOR, nullptr, MP_READ, 0);
  ASSERT_NE(first, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(openNodes(1, 5) + openNodes(1, 7), 1);
  MPUSB_HANDLE second = _MPUSBOpen(1, SELECTOR, nullptr, MP_READ, 0);
  ASSERT_NE(second, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(openNodes(1, 5), 1);
  EXPECT_EQ(openNodes(1, 7), 1);
  EXPECT_EQ(_MPUSBClose(first), 1u);
  EXPECT_EQ(_MPUSBClose(second), 1u);
  EXPECT_EQ(openNodes(1, 5) + openNodes(1, 7), 0);
}

// A board is opened once, whatever the number of handles on it.
TEST_F(FakeBoards, HandlesOfOneBoardShareOneOpenNode) {
  setenv("MPUSBAPI_DEVICE", "path=1-2", 1);
  std::array<MPUSB_HANDLE, 3> opened{};
  for (MPUSB_HANDLE& handle : opened) {
    handle = _MPUSBOpen(0, SELECTOR, nullptr, MP_READ, 0);
    ASSERT_NE(handle, MPUSB_INVALID_HANDLE_VALUE);
  }
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_NE(opened[1], opened[2]);
  EXPECT_EQ(openNodes(1, 5), 1);
  // The node stays open until the last handle on it is closed, whatever the order.
  for (size_t i : {1u, 0u}) {
    EXPECT_EQ(_MPUSBClose(opened[i]), 1u);
    EXPECT_EQ(openNodes(1, 5), 1);
  }
  EXPECT_EQ(_MPUSBClose(opened[2]), 1u);
  EXPECT_EQ(openNodes(1, 5), 0);
}

TEST_F(FakeBoards, AClosedHandleStaysRefusedWhenItsPlaceIsReused) {
  setenv("MPUSBAPI_DEVICE", "path=1-2", 1);
  MPUSB_HANDLE old = _MPUSBOpen(0, SELECTOR, nullptr, MP_READ, 0);
  ASSERT_NE(old, MPUSB_INVALID_HANDLE_VALUE);
  ASSERT_EQ(_MPUSBClose(old), 1u);
  EXPECT_EQ(_MPUSBClose(old), 0u);
  MPUSB_HANDLE fresh = _MPUSBOpen(0, SELECTOR, nullptr, MP_READ, 0);
  ASSERT_NE(fresh, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_NE(fresh, old);
  std::array<uint8_t, 64> buffer{};
  uint32_t count = 99;
  EXPECT_EQ(_MPUSBGetDeviceDescriptor(old, buffer.data(), buffer.size(), &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(_MPUSBSetConfiguration(old, 1), 0u);
  EXPECT_EQ(_MPUSBClose(old), 0u);
  EXPECT_EQ(openNodes(1, 5), 1);
  EXPECT_EQ(_MPUSBClose(fresh), 1u);
  EXPECT_EQ(openNodes(1, 5), 0);
}

// Everything written to stderr while `during` runs.
template <typename Calls>
std::string stderrOf(Calls during) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  if (capture == nullptr) return "(no capture)";
  int saved = dup(2);
  dup2(fileno(capture), 2);
  during();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(capture);
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
    text += static_cast<char>(c);
  }
  std::fclose(capture);
  return text;
}

TEST_F(FakeBoards, ABoardThatCannotBeOpenedIsNamedOnceWithTheRule) {
  std::string said = stderrOf([] {
    EXPECT_EQ(_MPUSBGetDeviceCount(LOCKED_SELECTOR), 1u);
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(_MPUSBGetDeviceCount(LOCKED_SELECTOR), 1u);
      EXPECT_EQ(_MPUSBOpen(0, LOCKED_SELECTOR, nullptr, MP_READ, 0), MPUSB_INVALID_HANDLE_VALUE);
      EXPECT_EQ(_MPUSBOpen(0, LOCKED_SELECTOR, MPUSB_ENDPOINT1_PIPE, MP_READ, 0),
                MPUSB_INVALID_HANDLE_VALUE);
    }
  });
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  for (const char* part : {"ffe0:3b5d", "bus 2", "port 2-4", "permission denied",
                           "packaging/60-brinehost.rules", "udevadm control --reload-rules"}) {
    EXPECT_NE(said.find(part), std::string::npos) << part << " missing from: " << said;
  }
}

// The listing names every board of the selector with its place, counts only those that
// MPUSBAPI_DEVICE chooses, and says why one cannot be used.
TEST_F(FakeBoards, TheListingNamesEachBoardItsInstanceAndWhyNot) {
  struct Row {
    const char* choice;  // MPUSBAPI_DEVICE, null for unset
    bool counted[2];     // the boards at 1-2 and 1-3.1
    uint32_t note;       // the scan note's kind after a count
    const char* noted;   // a part of its text, "" for none
  };
  const Row rows[] = {
      {nullptr, {true, true}, MPUSB_SCAN_NOTHING, ""},
      {"path=1-3.1", {false, true}, MPUSB_SCAN_NOTHING, ""},
      {"path=1-9",
       {false, false},
       MPUSB_SCAN_NOT_CHOSEN,
       "MPUSBAPI_DEVICE=path=1-9 matches none of the 2 boards seen"},
      {"busid=1-2",
       {false, false},
       MPUSB_SCAN_SETTING,
       "this driver chooses a board by serial=TEXT or path=BUS-PORTS"},
      {"colour=blue",
       {false, false},
       MPUSB_SCAN_SETTING,
       "MPUSBAPI_DEVICE=colour=blue is malformed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.choice != nullptr ? row.choice : "(unset)");
    if (row.choice != nullptr) setenv("MPUSBAPI_DEVICE", row.choice, 1);
    std::array<MPUSB_BOARD_RECORD, 3> records{};
    ASSERT_EQ(_MPUSBListBoards(SELECTOR, records.data(), 3), 2u);
    // The boards come in the bus's order, each counted one at the next instance.
    uint32_t nextInstance = 0;
    for (size_t k = 0; k < 2; ++k) {
      const MPUSB_BOARD_RECORD& record = records[k];
      std::string place = record.place;
      ASSERT_TRUE(place == "1-2" || place == "1-3.1") << place;
      bool counted = row.counted[place == "1-2" ? 0 : 1];
      EXPECT_EQ(record.instance, counted ? nextInstance++ : MPUSB_NOT_COUNTED) << place;
      EXPECT_EQ(record.state, counted ? MPUSB_BOARD_USABLE : MPUSB_BOARD_NOT_CHOSEN);
      EXPECT_EQ(record.reason[0] == '\0', counted) << record.reason;
      EXPECT_STREQ(record.server, "");
      EXPECT_EQ(record.vendorId, 0xFFE0);
    }
    EXPECT_NE(std::string(records[0].place), records[1].place);
    _MPUSBGetDeviceCount(SELECTOR);
    MPUSB_SCAN_NOTE note{};
    ASSERT_EQ(_MPUSBGetScanNote(SELECTOR, &note), 1u);
    EXPECT_STREQ(note.driver, "libusb");
    EXPECT_EQ(note.kind, row.note) << note.text;
    EXPECT_NE(std::string(note.text).find(row.noted), std::string::npos) << note.text;
    unsetenv("MPUSBAPI_DEVICE");
  }
  EXPECT_EQ(openNodes(1, 5) + openNodes(1, 7), 0) << "the listing leaves no board open";
}

TEST_F(FakeBoards, ABoardTheUserMayNotOpenIsListedWithTheRule) {
  std::string said = stderrOf([] {
    MPUSB_BOARD_RECORD record{};
    ASSERT_EQ(_MPUSBListBoards(LOCKED_SELECTOR, &record, 1), 1u);
    EXPECT_EQ(record.state, MPUSB_BOARD_NO_PERMISSION);
    EXPECT_EQ(record.instance, 0u);
    EXPECT_STREQ(record.place, "2-4");
    EXPECT_NE(std::string(record.reason).find("packaging/60-brinehost.rules"), std::string::npos)
        << record.reason;
    // A scan that meets it notes it for the host's wait line.
    _MPUSBGetDeviceCount(LOCKED_SELECTOR);
    EXPECT_EQ(_MPUSBOpen(0, LOCKED_SELECTOR, nullptr, MP_READ, 0), MPUSB_INVALID_HANDLE_VALUE);
    MPUSB_SCAN_NOTE note{};
    ASSERT_EQ(_MPUSBGetScanNote(LOCKED_SELECTOR, &note), 1u);
    EXPECT_EQ(note.kind, MPUSB_SCAN_UNUSABLE);
    EXPECT_STREQ(note.text,
                 "the board on port 2-4 cannot be used: permission denied (the udev "
                 "rule is missing)");
  });
  (void)said;  // the driver's own line is the other test's
}

// A handle's board is described by its place.
TEST_F(FakeBoards, AHandleIsDescribedByItsBoardsPlace) {
  setenv("MPUSBAPI_DEVICE", "path=1-3.1", 1);
  MPUSB_HANDLE handle = _MPUSBOpen(0, SELECTOR, nullptr, MP_READ, 0);
  ASSERT_NE(handle, MPUSB_INVALID_HANDLE_VALUE);
  MPUSB_BOARD_RECORD record{};
  EXPECT_EQ(_MPUSBDescribeHandle(handle, &record), 1u);
  EXPECT_STREQ(record.place, "1-3.1");
  EXPECT_EQ(_MPUSBClose(handle), 1u);
  EXPECT_EQ(_MPUSBDescribeHandle(handle, &record), 0u) << "a closed handle describes nothing";
}

}  // namespace
