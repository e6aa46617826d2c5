// A USB/IP session with the virtual board in literal bytes: what a client sends is
// written out, and what the board answers is checked at literal offsets, so that the
// server's layouts are seen by a reader that shares nothing with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sockets/socket_io.h"
#include "tests/support/literal_bytes.h"
#include "vboard/virtual_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only the product id and name change, so this device fails the 3B5C check in expectBoardRecord if
// its record is taken for the board's.
vboard::DeviceIdentity otherIdentity() {
  vboard::DeviceIdentity identity;
  identity.productId = 0x1234;
  identity.product = "another device";
  return identity;
}

class UsbipSessionGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second device, so that its bus and device numbers differ.
    server.addDevice(otherIdentity());
    board = &server.addDevice();
    // Port 0 lets the system pick a free port, which connect() then asks the server for.
    ASSERT_TRUE(server.start("127.0.0.1", 0));
  }
  void TearDown() override {
    if (fd != sockets::NO_SOCKET) sockets::closeSocket(fd);
  }
  // Drops any earlier connection first, so a test can call this again to start a fresh session.
  void connect() {
    if (fd != sockets::NO_SOCKET) sockets::closeSocket(fd);
    fd = sockets::connectTo("127.0.0.1", std::to_string(server.port()));
    ASSERT_NE(fd, sockets::NO_SOCKET);
    sockets::setReceiveTimeout(fd, 5000);  // no answer fails the test instead of hanging
  }
  void send(const Bytes& bytes) { ASSERT_TRUE(sockets::sendAll(fd, bytes.data(), bytes.size())); }
  // All or nothing: a timeout or an early close gives an empty vector, so callers check for that
  // before they index. Bytes beyond `n` stay in the stream for the next call.
  Bytes receive(size_t n) {
    Bytes bytes(n);
    if (!sockets::receiveAll(fd, bytes.data(), n)) bytes.clear();
    return bytes;
  }
  // A range past the end gives an empty result, so a short reply fails the comparison instead of
  // being read out of bounds.
  static Bytes slice(const Bytes& bytes, size_t from, size_t n) {
    if (bytes.size() < from + n) return {};
    return Bytes(bytes.begin() + static_cast<long>(from),
                 bytes.begin() + static_cast<long>(from + n));
  }
  static uint32_t be32(const Bytes& bytes, size_t at) {
    return uint32_t{bytes.at(at)} << 24 | uint32_t{bytes.at(at + 1)} << 16 |
           uint32_t{bytes.at(at + 2)} << 8 | bytes.at(at + 3);
  }
  // The 312-byte device record at `at`: bus id at 256, bus and device number at 288 and
  // 292, speed 296, vendor 300, product 302, interface count 311.
  void expectBoardRecord(const Bytes& bytes, size_t at) {
    // One byte more than the id takes in its terminating zero, so a longer id that merely starts
    // the same does not pass.
    Bytes busid = slice(bytes, at + 256, board->busid().size() + 1);
    EXPECT_EQ(std::string(busid.begin(), busid.end()), board->busid() + std::string(1, '\0'));
    EXPECT_EQ(be32(bytes, at + 288), board->busnum());
    EXPECT_EQ(be32(bytes, at + 292), board->devnum());
    EXPECT_EQ(slice(bytes, at + 296, 8), literalBytes("00000002 FFE0 3B5C"));
    EXPECT_EQ(bytes.at(at + 311), 1) << "one interface";
  }

  vboard::VirtualBoard server;
  // Points into `server`, which owns the device.
  vboard::Device* board = nullptr;
  sockets::Socket fd = sockets::NO_SOCKET;
};

TEST_F(UsbipSessionGolden, DeviceListAndImport) {
  connect();
  send(literalBytes("0111 8005 00000000"));
  // Header, device count, then for each of the two devices a 312-byte record and 4 bytes for its
  // one interface: 644 bytes.
  Bytes list = receive(8 + 4 + 2 * (312 + 4));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(slice(list, 0, 12), literalBytes("0111 0005 00000000 00000002"));
  // The board was added second, so its record starts at 328, behind the first record and
  // interface; its own interface follows at 640.
  expectBoardRecord(list, 12 + 312 + 4);
  EXPECT_EQ(list.at(12 + 2 * 312 + 4), 0xFF) << "the interface's class: vendor-specific";

  connect();
  Bytes import = literalBytes("0111 8003 00000000");
  // The bus id travels in a fixed field of 32 bytes, padded with zeros.
  Bytes busid(32, 0);
  std::copy(board->busid().begin(), board->busid().end(), busid.begin());
  import.insert(import.end(), busid.begin(), busid.end());
  send(import);
  Bytes reply = receive(8 + 312);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(slice(reply, 0, 8), literalBytes("0111 0003 00000000"));
  expectBoardRecord(reply, 8);
}

TEST_F(UsbipSessionGolden, SubmitReturnAndUnlink) {
  connect();
  Bytes import = literalBytes("0111 8003 00000000");
  Bytes busid(32, 0);
  std::copy(board->busid().begin(), board->busid().end(), busid.begin());
  import.insert(import.end(), busid.begin(), busid.end());
  send(import);
  ASSERT_EQ(receive(8 + 312).size(), 320u);
  // Bus number in the high half, device number in the low: bus 1, device 2 would give 0x00010002.
  uint32_t devid = board->busnum() << 16 | board->devnum();
  Bytes devidBytes{static_cast<uint8_t>(devid >> 24), static_cast<uint8_t>(devid >> 16),
                   static_cast<uint8_t>(devid >> 8), static_cast<uint8_t>(devid)};

  // GET_DESCRIPTOR of the device, 18 bytes, on endpoint 0 in.
  Bytes submit = literalBytes("00000001 00000021");
  submit.insert(submit.end(), devidBytes.begin(), devidBytes.end());
  // Direction 1 (in), endpoint 0, flags, length 0x12, three unused words, then the 8 setup bytes,
  // whose own length 1200 is little-endian. With the 12 bytes before them they make the 48-byte
  // header.
  Bytes rest = literalBytes(
      "00000001 00000000 00000000 00000012 00000000 00000000 00000000 8006 0001 0000 1200");
  submit.insert(submit.end(), rest.begin(), rest.end());
  send(submit);
  Bytes answer = receive(48 + 18);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(slice(answer, 0, 8), literalBytes("00000003 00000021"));
  EXPECT_EQ(slice(answer, 20, 8), literalBytes("00000000 00000012")) << "status, actual length";
  EXPECT_EQ(slice(answer, 48, 2), literalBytes("12 01"));
  EXPECT_EQ(slice(answer, 48 + 8, 4), literalBytes("E0FF 5C3B")) << "vendor, product: LE";

  // 64 bytes out on endpoint 1: the board reads them as they were sent.
  submit = literalBytes("00000001 00000024");
  submit.insert(submit.end(), devidBytes.begin(), devidBytes.end());
  rest = literalBytes(
      "00000000 00000001 00000000 00000040 00000000 00000000 00000000 0000000000000000");
  submit.insert(submit.end(), rest.begin(), rest.end());
  Bytes data(64);
  // The largest value is 63 * 3 = 189, so no byte repeats and a shifted or swapped byte shows.
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 3);
  submit.insert(submit.end(), data.begin(), data.end());
  send(submit);
  // An OUT transfer returns the header alone; the 0x40 checked below is the count of bytes taken.
  answer = receive(48);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(slice(answer, 0, 8), literalBytes("00000003 00000024"));
  EXPECT_EQ(slice(answer, 20, 8), literalBytes("00000000 00000040"));
  std::optional<Bytes> taken = board->readReply(64);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, data);

  // A read on endpoint 1 that nothing answers, then its unlink.
  submit = literalBytes("00000001 00000022");
  submit.insert(submit.end(), devidBytes.begin(), devidBytes.end());
  rest = literalBytes(
      "00000001 00000001 00000000 00000040 00000000 00000000 00000000 0000000000000000");
  submit.insert(submit.end(), rest.begin(), rest.end());
  send(submit);
  // The unlink must find the read still waiting, so it is sent only after the board reports it
  // pending.
  ASSERT_TRUE(board->waitForPendingRead(1));
  Bytes unlink = literalBytes("00000002 00000023");
  unlink.insert(unlink.end(), devidBytes.begin(), devidBytes.end());
  // The third word, 00000022, names the read to cancel; the unlink's own number is 00000023.
  rest = literalBytes(
      "00000000 00000001 00000022 00000000 00000000 00000000 00000000 0000000000000000");
  unlink.insert(unlink.end(), rest.begin(), rest.end());
  send(unlink);
  // The next message must be the unlink's answer: a return for the cancelled read would start with
  // 00000003 and fail the check.
  answer = receive(48);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(slice(answer, 0, 8), literalBytes("00000004 00000023"));
  EXPECT_EQ(slice(answer, 20, 4), literalBytes("FFFFFF98")) << "unlinked: -104";
}

}  // namespace
