// The USB/IP driver library called in-process against the virtual board.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/board_requests.h"
#include "common/wire.h"
#include "contracts/mpusbapi.h"
#include "contracts/usbip_wire.h"
#include "drivers/usbip/transfer_engine.h"
#include "tests/e2e/refused_port.h"
#include "tests/e2e/server_replies.h"
#include "tests/support/eventually.h"
#include "tests/support/pipe_name_table.h"
#include "vboard/firmware.h"
#include "vboard/virtual_board.h"

namespace {

using namespace std::chrono_literals;

constexpr auto CALL_WAIT = 10s;

class UsbipDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    first = &server.addDevice(identity("QUAYLINK first"));
    server.addDevice(identity("other ids", 0x1234));
    second = &server.addDevice(identity("QUAYLINK second"));
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    std::string address = "127.0.0.1:" + std::to_string(server.port());
    setenv("MPUSBAPI_SERVER", address.c_str(), 1);
  }

  static vboard::DeviceIdentity identity(std::string product, uint16_t productId = 0x3b5c) {
    vboard::DeviceIdentity id;
    id.product = std::move(product);
    id.productId = productId;
    return id;
  }

  MPUSB_HANDLE open(uint32_t instance, const char* pipe, uint32_t direction) {
    return _MPUSBOpen(instance, MPUSB_BOARD_SELECTOR, pipe, direction, 0);
  }

  // Runs a call on a thread of its own, so that a call that never returns fails the test.
  template <typename Call>
  static std::optional<uint32_t> within(Call call, std::chrono::milliseconds timeout = CALL_WAIT) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return in time";
      return std::nullopt;
    }
    return result.get();
  }

  std::string product(MPUSB_HANDLE handle) {
    uint8_t buffer[64] = {};
    uint32_t length = 0;
    if (_MPUSBGetStringDescriptor(handle, 2, 0, buffer, sizeof buffer, &length) == 0) return "";
    std::string text;
    for (uint32_t k = 2; k + 1 < length; k += 2) text += static_cast<char>(buffer[k]);
    return text;
  }

  vboard::VirtualBoard server;
  vboard::Device* first = nullptr;
  vboard::Device* second = nullptr;
};

TEST_F(UsbipDriver, CountsAndNumbersTheMatchingDevicesInTheServersOrder) {
  EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 2u);
  EXPECT_EQ(_MPUSBGetDeviceCount("VID_FFE0&PID_3B5C"), 2u) << "hex digits in either case";
  EXPECT_EQ(_MPUSBGetDeviceCount("vid_ffe0&pid_1234"), 1u);
  for (const char* bad :
       {"", "vid_ffe0", "vid_ffe0&pid_3b5", "vid_ffe0&pid_3b5cx", "pid_3b5c&vid_ffe0"}) {
    EXPECT_EQ(_MPUSBGetDeviceCount(bad), 0u) << bad;
  }
  MPUSB_HANDLE probe0 = open(0, nullptr, MP_READ);
  MPUSB_HANDLE probe1 = open(1, nullptr, MP_READ);
  ASSERT_NE(probe0, MPUSB_INVALID_HANDLE_VALUE);
  ASSERT_NE(probe1, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(product(probe0), "QUAYLINK first");
  EXPECT_EQ(product(probe1), "QUAYLINK second");
  EXPECT_EQ(open(2, nullptr, MP_READ), MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_NE(_MPUSBClose(probe0), 0u);
  EXPECT_NE(_MPUSBClose(probe1), 0u);
}

TEST_F(UsbipDriver, GivesTheStandardDescriptors) {
  MPUSB_HANDLE probe = open(0, nullptr, MP_READ);
  ASSERT_NE(probe, MPUSB_INVALID_HANDLE_VALUE);
  uint8_t buffer[255] = {};
  uint32_t length = 0;
  ASSERT_NE(_MPUSBGetDeviceDescriptor(probe, buffer, sizeof buffer, &length), 0u);
  ASSERT_EQ(length, 18u);
  EXPECT_EQ(buffer[8] | buffer[9] << 8, 0xffe0);
  EXPECT_EQ(buffer[10] | buffer[11] << 8, 0x3b5c);
  EXPECT_EQ(buffer[17], 1) << "one configuration";
  ASSERT_NE(_MPUSBGetConfigurationDescriptor(probe, 0, buffer, sizeof buffer, &length), 0u);
  ASSERT_EQ(length, 9u + 9u + 4 * 7u);
  EXPECT_EQ(buffer[9 + 5], 0xff) << "vendor-class interface";
  constexpr uint8_t addresses[] = {0x01, 0x81, 0x02, 0x82};
  for (size_t k = 0; k < 4; ++k) {
    const uint8_t* endpoint = buffer + 18 + 7 * k;
    EXPECT_EQ(endpoint[2], addresses[k]);
    EXPECT_EQ(endpoint[3], 2) << "bulk";
    EXPECT_EQ(endpoint[4] | endpoint[5] << 8, 64);
  }
  // A buffer smaller than the descriptor gets its first bytes.
  ASSERT_NE(_MPUSBGetStringDescriptor(probe, 2, 0, buffer, 10, &length), 0u);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(buffer[0], 2 + 2 * 14) << "the length byte tells the whole descriptor";
  EXPECT_EQ(_MPUSBGetStringDescriptor(probe, 9, 0, buffer, sizeof buffer, &length), 0u);
  EXPECT_NE(_MPUSBSetConfiguration(probe, 1), 0u);
  EXPECT_EQ(_MPUSBSetConfiguration(probe, 5), 0u);
  _MPUSBClose(probe);
}

TEST_F(UsbipDriver, ProbeAndPipesOfOneDeviceShareOneImport) {
  MPUSB_HANDLE handles[] = {open(0, nullptr, MP_READ), open(0, MPUSB_ENDPOINT1_PIPE, MP_READ),
                            open(0, MPUSB_ENDPOINT1_PIPE, MP_WRITE),
                            open(0, MPUSB_ENDPOINT2_PIPE, MP_READ),
                            open(0, MPUSB_ENDPOINT2_PIPE, MP_WRITE)};
  for (MPUSB_HANDLE h : handles) ASSERT_NE(h, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(first->importCount(), 1u);
  for (MPUSB_HANDLE h : handles) {
    EXPECT_FALSE(first->waitForRelease(0ms)) << "released before the last close";
    EXPECT_NE(_MPUSBClose(h), 0u);
  }
  EXPECT_TRUE(first->waitForRelease());
  EXPECT_EQ(second->importCount(), 0u);
}

TEST_F(UsbipDriver, OpensThePipeNamesOfTheLibrarysHeaderAndNoOther) {
  for (const PipeNameRow& row : PIPE_NAME_TABLE) {
    MPUSB_HANDLE handle = open(0, row.name, row.direction);
    EXPECT_EQ(handle != MPUSB_INVALID_HANDLE_VALUE, row.opens)
        << (row.name != nullptr ? row.name : "(none)") << " " << row.direction;
    if (handle != MPUSB_INVALID_HANDLE_VALUE) _MPUSBClose(handle);
  }
  EXPECT_EQ(_MPUSBOpen(0, "vid_ffe0", MPUSB_ENDPOINT1_PIPE, MP_READ, 0),
            MPUSB_INVALID_HANDLE_VALUE);
}

TEST_F(UsbipDriver, PipesCarryBytesToTheirEndpoints) {
  MPUSB_HANDLE in1 = open(0, MPUSB_ENDPOINT1_PIPE, MP_READ);
  MPUSB_HANDLE out1 = open(0, MPUSB_ENDPOINT1_PIPE, MP_WRITE);
  MPUSB_HANDLE in2 = open(0, MPUSB_ENDPOINT2_PIPE, MP_READ);
  MPUSB_HANDLE out2 = open(0, MPUSB_ENDPOINT2_PIPE, MP_WRITE);
  RequestPacket packet = board_requests::printRequest("hello");
  auto sent = std::async(std::launch::async, [&] { return first->sendRequest(packet); });
  uint8_t buffer[64] = {};
  uint32_t got = 0;
  ASSERT_NE(_MPUSBRead(in1, buffer, 64, &got, MPUSB_INFINITE), 0u);
  EXPECT_EQ(got, 64u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 64),
            std::vector<uint8_t>(packet.bytes.begin(), packet.bytes.end()));
  EXPECT_TRUE(sent.get());

  uint8_t reply[4] = {1, 2, 3, 4};
  ASSERT_NE(_MPUSBWrite(out1, reply, 4, &got, MPUSB_INFINITE), 0u);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(first->readReply(4), vboard::Bytes(reply, reply + 4));
  uint8_t bulk[3] = {9, 8, 7};
  ASSERT_NE(_MPUSBWrite(out2, bulk, 3, &got, MPUSB_INFINITE), 0u);
  EXPECT_EQ(first->takeBulk(3), vboard::Bytes(bulk, bulk + 3));
  EXPECT_EQ(first->unreadBytes(1), 0u);

  uint8_t fromBoard[2] = {5, 6};
  auto board2 = std::async(std::launch::async, [&] { return first->send(2, fromBoard); });
  ASSERT_NE(_MPUSBRead(in2, buffer, 64, &got, 8000), 0u);
  EXPECT_EQ(got, 2u) << "a short transfer reports its own length";
  EXPECT_TRUE(board2.get());
  // A read handle does not write, nor a write handle read.
  EXPECT_EQ(_MPUSBWrite(in1, reply, 4, &got, MPUSB_INFINITE), 0u);
  EXPECT_EQ(_MPUSBRead(out1, buffer, 4, &got, 100), 0u);
  for (MPUSB_HANDLE h : {in1, out1, in2, out2}) _MPUSBClose(h);
}

TEST_F(UsbipDriver, QueuedWritesArriveInOrderAndCloseWaitsForThem) {
  MPUSB_HANDLE out2 = open(0, MPUSB_ENDPOINT2_PIPE, MP_WRITE);
  ASSERT_NE(out2, MPUSB_INVALID_HANDLE_VALUE);
  // Far more packets than the window, each one numbered.
  constexpr uint32_t packets = 3 * usbip::WRITE_WINDOW;
  for (uint32_t k = 0; k < packets; ++k) {
    uint8_t packet[64];
    for (size_t b = 0; b < 64; b += 4) {
      packet[b] = static_cast<uint8_t>(k);
      packet[b + 1] = static_cast<uint8_t>(k >> 8);
      packet[b + 2] = static_cast<uint8_t>(b);
      packet[b + 3] = 0xa5;
    }
    uint32_t got = 0;
    ASSERT_NE(_MPUSBWrite(out2, packet, 64, &got, MPUSB_INFINITE), 0u) << k;
  }
  ASSERT_EQ(within([&] { return _MPUSBClose(out2); }), 1u);
  ASSERT_EQ(first->unreadBytes(2), packets * 64) << "close returned before its writes were in";
  std::optional<vboard::Bytes> bytes = first->takeBulk(packets * 64);
  ASSERT_TRUE(bytes);
  for (uint32_t k = 0; k < packets; ++k) {
    const uint8_t* packet = bytes->data() + 64 * k;
    ASSERT_EQ(packet[0] | packet[1] << 8, static_cast<int>(k & 0xffff)) << "packet " << k;
  }
}

using test_support::eventually;

TEST_F(UsbipDriver, WritesReturnOnceQueuedUpToABoundedWindow) {
  // Full: the window's packets, or as many submits as a handle may have on the wire
  // (packets that the sender's timing kept from sharing submits), all with the board.
  auto windowIsFull = [&](int returned) {
    return returned == static_cast<int>(usbip::WRITE_WINDOW) ||
           first->heldWrites(2) >= usbip::WRITE_TRANSFER_LIMIT;
  };
  MPUSB_HANDLE out2 = open(0, MPUSB_ENDPOINT2_PIPE, MP_WRITE);
  first->holdWrites(2, true);  // a board that takes nothing for now
  constexpr int window = static_cast<int>(usbip::WRITE_WINDOW);
  std::atomic<int> returned{0};
  auto writer = std::async(std::launch::async, [&] {
    for (int k = 0; k <= window; ++k) {
      uint8_t packet[64];
      std::fill(std::begin(packet), std::end(packet), static_cast<uint8_t>(k));
      uint32_t n = 0;
      if (_MPUSBWrite(out2, packet, 64, &n, MPUSB_INFINITE) == 0) return false;
      ++returned;
    }
    return true;
  });
  ASSERT_TRUE(first->waitForHeldWrites(2, 1));
  ASSERT_TRUE(eventually([&] { return windowIsFull(returned); })) << "queued writes did not return";
  // The window is full: the next write waits.
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  first->holdWrites(2, false);
  ASSERT_EQ(writer.wait_for(CALL_WAIT), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  ASSERT_EQ(within([&] { return _MPUSBClose(out2); }), 1u);
  std::optional<vboard::Bytes> bytes = first->takeBulk((window + 1) * 64);
  ASSERT_TRUE(bytes);
  for (int k = 0; k <= window; ++k) {
    EXPECT_EQ((*bytes)[64 * k], static_cast<uint8_t>(k)) << "out of order";
  }
}

// Full packets queued one after another go out as one submit, as the bus would carry
// them anyway; a short packet ends a transfer, so it is never joined nor joined past.
TEST_F(UsbipDriver, QueuedFullPacketsShareOneSubmitUntilAShortOne) {
  MPUSB_HANDLE probe = open(0, nullptr, MP_READ);
  MPUSB_HANDLE out2 = open(0, "\\MCHP_EP2", MP_WRITE);
  ASSERT_NE(out2, MPUSB_INVALID_HANDLE_VALUE);
  first->holdWrites(2, true);
  const uint32_t lengths[] = {64, 64, 64, 10, 64, 64};
  vboard::Bytes expected;
  for (uint32_t length : lengths) {
    uint8_t packet[64];
    for (uint32_t k = 0; k < length; ++k) packet[k] = static_cast<uint8_t>(expected.size() + k);
    expected.insert(expected.end(), packet, packet + length);
    uint32_t n = 0;
    ASSERT_NE(_MPUSBWrite(out2, packet, length, &n, MPUSB_INFINITE), 0u);
  }
  // The board answers the connection's commands in order: once this control transfer is
  // answered, every write before it has reached the board.
  EXPECT_EQ(product(probe), "QUAYLINK first");
  // Full packets that gather before the sender's batch goes out share one submit: three
  // runs at the fewest (3 full, the short one, 2 full). How many more depends on how soon
  // the batch left, so only the packets below show that none was merged past the short one.
  EXPECT_GE(first->heldWrites(2), 3u) << "a short write closes the submit it ends";
  EXPECT_LE(first->heldWrites(2), 6u);
  first->holdWrites(2, false);
  vboard::Bytes got;
  for (size_t k = 0; k < 6; ++k) {
    std::optional<vboard::Bytes> packet = first->takePacket(2);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), lengths[k]) << "packet " << k;
    got.insert(got.end(), packet->begin(), packet->end());
  }
  EXPECT_EQ(got, expected);
  ASSERT_EQ(within([&] { return _MPUSBClose(out2); }), 1u);
  _MPUSBClose(probe);
}

TEST_F(UsbipDriver, CloseWaitsForQueuedWrites) {
  MPUSB_HANDLE out1 = open(0, MPUSB_ENDPOINT1_PIPE, MP_WRITE);
  first->holdWrites(1, true);
  uint8_t word[4] = {1, 2, 3, 4};
  uint32_t n = 0;
  for (int k = 0; k < 3; ++k) ASSERT_NE(_MPUSBWrite(out1, word, 4, &n, MPUSB_INFINITE), 0u);
  ASSERT_TRUE(first->waitForHeldWrites(1, 3));
  auto closing = std::async(std::launch::async, [&] { return _MPUSBClose(out1); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout) << "closed over queued writes";
  first->holdWrites(1, false);
  ASSERT_EQ(closing.wait_for(CALL_WAIT), std::future_status::ready);
  EXPECT_EQ(closing.get(), 1u);
  EXPECT_EQ(first->unreadBytes(1), 12u);
}

TEST_F(UsbipDriver, TimedOutWriteIsUnlinkedAndNeverArrives) {
  MPUSB_HANDLE out2 = open(0, MPUSB_ENDPOINT2_PIPE, MP_WRITE);
  first->holdWrites(2, true);
  uint8_t stale[64] = {0xee};
  uint32_t n = 0;
  EXPECT_EQ(_MPUSBWrite(out2, stale, 64, &n, 50), 0u);
  first->holdWrites(2, false);
  uint8_t fresh[64] = {0x11};
  ASSERT_NE(_MPUSBWrite(out2, fresh, 64, &n, 8000), 0u);
  std::optional<vboard::Bytes> bytes = first->takeBulk(64);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x11);
  EXPECT_EQ(first->unreadBytes(2), 0u);
  _MPUSBClose(out2);
}

TEST_F(UsbipDriver, TimedOutReadIsUnlinkedAndLosesNoData) {
  MPUSB_HANDLE in1 = open(0, MPUSB_ENDPOINT1_PIPE, MP_READ);
  uint8_t buffer[64] = {};
  uint32_t got = 0;
  EXPECT_EQ(_MPUSBRead(in1, buffer, 64, &got, 50), 0u);
  // Had the read stayed on the wire, the board's next packet would vanish into it.
  RequestPacket packet = board_requests::request(REQ_END);
  auto sent = std::async(std::launch::async, [&] { return first->sendRequest(packet); });
  ASSERT_EQ(within([&] { return _MPUSBRead(in1, buffer, 64, &got, 8000); }), 1u);
  EXPECT_EQ(buffer[0], REQ_END);
  EXPECT_TRUE(sent.get());
  _MPUSBClose(in1);
}

TEST_F(UsbipDriver, LostConnectionFailsPendingAndLaterCalls) {
  MPUSB_HANDLE in1 = open(0, MPUSB_ENDPOINT1_PIPE, MP_READ);
  MPUSB_HANDLE out1 = open(0, MPUSB_ENDPOINT1_PIPE, MP_WRITE);
  ASSERT_NE(in1, MPUSB_INVALID_HANDLE_VALUE);
  uint8_t buffer[64];
  uint32_t got = 0;
  auto pending = std::async(std::launch::async,
                            [&] { return _MPUSBRead(in1, buffer, 64, &got, MPUSB_INFINITE); });
  ASSERT_TRUE(first->waitForPendingRead(1));
  first->unplug();
  ASSERT_EQ(pending.wait_for(CALL_WAIT), std::future_status::ready);
  EXPECT_EQ(pending.get(), 0u);
  EXPECT_EQ(within([&] { return _MPUSBRead(in1, buffer, 64, &got, MPUSB_INFINITE); }), 0u);
  EXPECT_EQ(within([&] { return _MPUSBWrite(out1, buffer, 4, &got, MPUSB_INFINITE); }), 0u);
  EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 1u) << "the device left the list";
  EXPECT_NE(_MPUSBClose(in1), 0u);
  EXPECT_NE(_MPUSBClose(out1), 0u);
}

// A full window (256 KiB) queued when the board goes: the writer waiting for room and the
// close end at once, and none of it reaches the board when it comes back.
TEST_F(UsbipDriver, AnUnplugOverAFullWindowEndsItsWritesAndPassesNoneOn) {
  MPUSB_HANDLE out2 = open(0, MPUSB_ENDPOINT2_PIPE, MP_WRITE);
  ASSERT_NE(out2, MPUSB_INVALID_HANDLE_VALUE);
  first->holdWrites(2, true);
  constexpr int window = static_cast<int>(usbip::WRITE_WINDOW);
  std::atomic<int> returned{0};
  auto writer = std::async(std::launch::async, [&] {
    uint8_t packet[64];
    std::fill(std::begin(packet), std::end(packet), 0xEE);
    uint32_t n = 0;
    for (int k = 0; k <= window; ++k) {
      if (_MPUSBWrite(out2, packet, 64, &n, MPUSB_INFINITE) == 0) return k;
      ++returned;
    }
    return window + 1;
  });
  ASSERT_TRUE(first->waitForHeldWrites(2, 1));
  // Full: the window's packets, or as many submits as a handle may have on the wire.
  auto deadline = std::chrono::steady_clock::now() + CALL_WAIT;
  while (returned < window && first->heldWrites(2) < usbip::WRITE_TRANSFER_LIMIT &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  int queued = returned;
  first->unplug();  // the writer is released whatever came before
  ASSERT_EQ(writer.wait_for(CALL_WAIT), std::future_status::ready) << "the waiting write held on";
  EXPECT_EQ(writer.get(), queued) << "the write that waited for room failed";
  ASSERT_EQ(within([&] { return _MPUSBClose(out2); }, 1000ms), 1u) << "the close waited";
  first->holdWrites(2, false);
  first->plugIn();
  // An import that carried no data and ended leaves the server alone for a few ms.
  MPUSB_HANDLE again = MPUSB_INVALID_HANDLE_VALUE;
  deadline = std::chrono::steady_clock::now() + CALL_WAIT;
  while (again == MPUSB_INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() < deadline) {
    again = open(0, MPUSB_ENDPOINT2_PIPE, MP_WRITE);
  }
  ASSERT_NE(again, MPUSB_INVALID_HANDLE_VALUE);
  uint8_t fresh[64];
  std::fill(std::begin(fresh), std::end(fresh), 0x11);
  uint32_t n = 0;
  ASSERT_NE(_MPUSBWrite(again, fresh, 64, &n, MPUSB_INFINITE), 0u);
  ASSERT_EQ(within([&] { return _MPUSBClose(again); }), 1u);
  std::optional<vboard::Bytes> arrived = first->takePacket(2, 1s);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(*arrived, vboard::Bytes(std::begin(fresh), std::end(fresh)));
  EXPECT_EQ(first->unreadBytes(2), 0u) << "a packet queued before the unplug arrived";
}

// A board that takes none of the queued writes: the close gives up after its drain limit.
TEST_F(UsbipDriver, ACloseOverWritesThatAreNeverTakenEndsAtItsDrainLimit) {
  MPUSB_HANDLE out2 = open(0, MPUSB_ENDPOINT2_PIPE, MP_WRITE);
  ASSERT_NE(out2, MPUSB_INVALID_HANDLE_VALUE);
  first->holdWrites(2, true);
  uint8_t packet[64] = {};
  uint32_t n = 0;
  // Fewer than a handle's submits on the wire, however few of them share a submit.
  for (unsigned k = 0; k < usbip::WRITE_TRANSFER_LIMIT - 1; ++k) {
    ASSERT_NE(_MPUSBWrite(out2, packet, 64, &n, MPUSB_INFINITE), 0u) << k;
  }
  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::milliseconds(usbip::CLOSE_DRAIN_MS);
  ASSERT_EQ(within([&] { return _MPUSBClose(out2); }, limit + 3s), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit - 100ms) << "closed over the window";
  first->holdWrites(2, false);
}

TEST_F(UsbipDriver, CloseDuringAWaitFailsTheWaitAndFreesTheEndpoint) {
  MPUSB_HANDLE in1 = open(0, MPUSB_ENDPOINT1_PIPE, MP_READ);
  MPUSB_HANDLE keep = open(0, nullptr, MP_READ);  // keeps the connection
  uint8_t buffer[64];
  uint32_t got = 0;
  auto pending = std::async(std::launch::async,
                            [&] { return _MPUSBRead(in1, buffer, 64, &got, MPUSB_INFINITE); });
  ASSERT_TRUE(first->waitForPendingRead(1));
  EXPECT_NE(_MPUSBClose(in1), 0u);
  ASSERT_EQ(pending.wait_for(CALL_WAIT), std::future_status::ready);
  EXPECT_EQ(pending.get(), 0u);
  // The abandoned read was withdrawn: the board's next packet reaches the next reader.
  MPUSB_HANDLE again = open(0, MPUSB_ENDPOINT1_PIPE, MP_READ);
  RequestPacket packet = board_requests::request(REQ_STATUS);
  auto sent = std::async(std::launch::async, [&] { return first->sendRequest(packet); });
  uint8_t fresh[64] = {};
  ASSERT_EQ(within([&] { return _MPUSBRead(again, fresh, 64, &got, 8000); }), 1u);
  EXPECT_EQ(fresh[0], REQ_STATUS);
  EXPECT_TRUE(sent.get());
  _MPUSBClose(again);
  _MPUSBClose(keep);
}

TEST_F(UsbipDriver, StaleAndForeignHandlesAreRefused) {
  MPUSB_HANDLE in1 = open(0, MPUSB_ENDPOINT1_PIPE, MP_READ);
  ASSERT_NE(_MPUSBClose(in1), 0u);
  MPUSB_HANDLE reused = open(0, MPUSB_ENDPOINT1_PIPE, MP_READ);  // may take the same slot
  uint8_t buffer[64];
  uint32_t got = 0;
  for (MPUSB_HANDLE stale : {in1, MPUSB_INVALID_HANDLE_VALUE, static_cast<MPUSB_HANDLE>(nullptr),
                             reinterpret_cast<MPUSB_HANDLE>(uintptr_t{0xdeadbeef})}) {
    EXPECT_EQ(_MPUSBRead(stale, buffer, 64, &got, 10), 0u);
    EXPECT_EQ(_MPUSBWrite(stale, buffer, 64, &got, MPUSB_INFINITE), 0u);
    EXPECT_EQ(_MPUSBGetStringDescriptor(stale, 2, 0, buffer, 64, &got), 0u);
    EXPECT_EQ(_MPUSBClose(stale), 0u);
  }
  EXPECT_NE(_MPUSBClose(reused), 0u) << "the new handle survives the stale one's close";
}

TEST_F(UsbipDriver, NoServerMeansNoDevices) {
  // The stopped server's port may be bound again by another test: a held one refuses.
  RefusedPort closed;
  ASSERT_TRUE(closed.bound());
  server.stop();
  setenv("MPUSBAPI_SERVER", closed.address().c_str(), 1);
  EXPECT_EQ(_MPUSBGetDeviceCount(MPUSB_BOARD_SELECTOR), 0u);
  EXPECT_EQ(open(0, nullptr, MP_READ), MPUSB_INVALID_HANDLE_VALUE);
}

// The kernel's usbip-host gives a device unconfigured, its bulk endpoints unusable until
// the host selects a configuration, as a host does when it enumerates a device.
TEST(UsbipUnconfiguredBoard, ItsFirstHandleSelectsTheConfigurationBeforeAnyBulkTransfer) {
  vboard::VirtualBoard server;
  vboard::DeviceIdentity identity;
  identity.configuredOnImport = false;
  vboard::Device& board = server.addDevice(identity);
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  std::string address = "127.0.0.1:" + std::to_string(server.port());
  setenv("MPUSBAPI_SERVER", address.c_str(), 1);
  MPUSB_HANDLE out1 = _MPUSBOpen(0, MPUSB_BOARD_SELECTOR, MPUSB_ENDPOINT1_PIPE, MP_WRITE, 0);
  ASSERT_NE(out1, MPUSB_INVALID_HANDLE_VALUE);
  EXPECT_EQ(board.configuration(), 1);
  uint8_t reply[4] = {1, 2, 3, 4};
  uint32_t got = 0;
  ASSERT_NE(_MPUSBWrite(out1, reply, 4, &got, 5000), 0u);
  EXPECT_EQ(board.readReply(4), vboard::Bytes(reply, reply + 4));
  _MPUSBClose(out1);
}

}  // namespace
