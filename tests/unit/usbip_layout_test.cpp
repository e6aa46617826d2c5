// Golden USB/IP messages, written out byte by byte: what the driver library and the
// virtual board lay out and read through their shared wire header must be these bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/usbip_wire.h"
#include "tests/support/literal_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces in the text only group the digits into fields; the result holds the bytes alone.
Bytes hex(const std::string& text) {
  return literalBytes(text);
}

TEST(UsbipLayout, OperationHeaders) {
  // Each case gives one message twice, as field values and as wire bytes, so writing and reading
  // are both checked against the literal text.
  struct Case {
    const char* what;
    usbip::OpHeader header;
    const char* bytes;
  } cases[] = {
      {"device list request", {0x0111, 0x8005, 0}, "0111 8005 00000000"},
      {"device list reply", {0x0111, 0x0005, 0}, "0111 0005 00000000"},
      {"import request", {0x0111, 0x8003, 0}, "0111 8003 00000000"},
      {"import reply, failed", {0x0111, 0x0003, 1}, "0111 0003 00000001"},
  };
  // The cases use plain numbers, so the named codes need checks of their own; a wrong constant
  // would otherwise go unnoticed here.
  EXPECT_EQ(usbip::OP_REQ_DEVLIST, 0x8005);
  EXPECT_EQ(usbip::OP_REP_DEVLIST, 0x0005);
  EXPECT_EQ(usbip::OP_REQ_IMPORT, 0x8003);
  EXPECT_EQ(usbip::OP_REP_IMPORT, 0x0003);
  EXPECT_EQ(usbip::PROTOCOL_VERSION, 0x0111);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 0xEE so that a byte left unwritten shows up, above all where the expected value
    // is zero.
    Bytes wire(8, 0xEE);
    usbip::putOpHeader(wire.data(), c.header);
    EXPECT_EQ(wire, hex(c.bytes));
    // Reads the literal bytes and not the buffer just written, so that matching mistakes in
    // writing and reading cannot cancel out. The temporary vector lives until the end of this
    // statement.
    usbip::OpHeader back = usbip::getOpHeader(hex(c.bytes).data());
    EXPECT_EQ(back.version, c.header.version);
    EXPECT_EQ(back.code, c.header.code);
    EXPECT_EQ(back.status, c.header.status);
  }
}

// The 312-byte device record of the device list and import replies: path (256), bus id
// (32), bus and device number, speed, vendor, product, release, class, subclass,
// protocol, configuration, configuration count, interface count.
TEST(UsbipLayout, DeviceRecord) {
  usbip::DeviceRecord device;
  device.path = "/sys/devices/brine/1-1";
  device.busid = "1-1";
  device.busnum = 1;
  device.devnum = 2;
  device.speed = 2;
  device.idVendor = 0xFFE0;
  device.idProduct = 0x3B5C;
  device.bcdDevice = 0x0101;
  device.deviceClass = 0xFF;
  device.deviceSubClass = 0x01;
  device.deviceProtocol = 0x02;
  device.configurationValue = 1;
  device.numConfigurations = 1;
  device.numInterfaces = 1;
  // Starts as zeros because both text fields are padded with them: the path fills 22 of its 256
  // bytes and the bus id 3 of its 32.
  Bytes expected(312, 0);
  std::copy(device.path.begin(), device.path.end(), expected.begin());
  std::copy(device.busid.begin(), device.busid.end(), expected.begin() + 256);
  // Three 4-byte numbers, three 2-byte numbers and six single bytes make 24, which placed at 288
  // end exactly at 312. All of them are big-endian.
  Bytes tail = hex("00000001 00000002 00000002 FFE0 3B5C 0101 FF 01 02 01 01 01");
  std::copy(tail.begin(), tail.end(), expected.begin() + 288);
  EXPECT_EQ(usbip::DEVICE_RECORD_SIZE, 312u);

  // The 0xEE filling makes the padding part of the check: putDeviceRecord has to write the zeros
  // behind both texts itself.
  Bytes wire(312, 0xEE);
  usbip::putDeviceRecord(wire.data(), device);
  EXPECT_EQ(wire, expected);
  usbip::DeviceRecord back = usbip::getDeviceRecord(expected.data());
  // The text read back must end at its first zero; with the padding included it would be 256
  // characters long and differ.
  EXPECT_EQ(back.path, device.path);
  EXPECT_EQ(back.busid, "1-1");
  EXPECT_EQ(back.busnum, 1u);
  EXPECT_EQ(back.devnum, 2u);
  EXPECT_EQ(back.speed, 2u);
  EXPECT_EQ(back.idVendor, 0xFFE0);
  EXPECT_EQ(back.idProduct, 0x3B5C);
  EXPECT_EQ(back.bcdDevice, 0x0101);
  EXPECT_EQ(back.deviceClass, 0xFF);
  EXPECT_EQ(back.deviceSubClass, 0x01);
  EXPECT_EQ(back.deviceProtocol, 0x02);
  EXPECT_EQ(back.configurationValue, 1);
  EXPECT_EQ(back.numConfigurations, 1);
  EXPECT_EQ(back.numInterfaces, 1);
}

// The 48-byte head of the four URB messages: command, sequence number, device id,
// direction, endpoint, five command-specific words, the setup packet.
TEST(UsbipLayout, CommandHeaders) {
  // What the five words mean depends on the command: word 0 holds the transfer flags in a submit,
  // the status in a return and the sequence number of the submit to cancel in an unlink. A
  // negative status is stored in two's complement, so -32 becomes 0xFFFFFFE0 and -104 becomes
  // 0xFFFFFF98. An empty setup stands for eight zero bytes.
  struct Case {
    const char* what;
    usbip::CommandHeader header;
    const char* bytes;
  } cases[] = {
      {"submit: GET_DESCRIPTOR string 2 in language 0x0409, 64 bytes",
       {1, 7, 0x00010002, 1, 0, {0x200, 64, 0, 0, 0}, {0x80, 6, 0x02, 0x03, 0x09, 0x04, 64, 0}},
       "00000001 00000007 00010002 00000001 00000000"
       "00000200 00000040 00000000 00000000 00000000 8006020309044000"},
      {"submit: 64 bytes out on endpoint 2",
       {1, 8, 0x00010002, 0, 2, {0, 64, 0, 0xFFFFFFFF, 0}, {}},
       "00000001 00000008 00010002 00000000 00000002"
       "00000000 00000040 00000000 FFFFFFFF 00000000 0000000000000000"},
      {"return of a submit: status -32, 3 bytes",
       {3, 7, 0, 0, 0, {0xFFFFFFE0, 3, 0, 0, 0}, {}},
       "00000003 00000007 00000000 00000000 00000000"
       "FFFFFFE0 00000003 00000000 00000000 00000000 0000000000000000"},
      {"unlink of submit 8",
       {2, 9, 0x00010002, 0, 2, {8, 0, 0, 0, 0}, {}},
       "00000002 00000009 00010002 00000000 00000002"
       "00000008 00000000 00000000 00000000 00000000 0000000000000000"},
      {"return of an unlink: status -104",
       {4, 9, 0, 0, 0, {0xFFFFFF98, 0, 0, 0, 0}, {}},
       "00000004 00000009 00000000 00000000 00000000"
       "FFFFFF98 00000000 00000000 00000000 00000000 0000000000000000"},
  };
  EXPECT_EQ(usbip::CMD_SUBMIT, 1u);
  EXPECT_EQ(usbip::CMD_UNLINK, 2u);
  EXPECT_EQ(usbip::RET_SUBMIT, 3u);
  EXPECT_EQ(usbip::RET_UNLINK, 4u);
  // From here to UNLINK_SEQNUM the constants are indexes into the five words, not values. The
  // submit of 64 bytes, for instance, has its length in word 1, and the return has its 3 bytes
  // there too.
  EXPECT_EQ(usbip::SUBMIT_TRANSFER_FLAGS, 0u);
  EXPECT_EQ(usbip::SUBMIT_BUFFER_LENGTH, 1u);
  EXPECT_EQ(usbip::SUBMIT_PACKET_COUNT, 3u);
  EXPECT_EQ(usbip::RET_STATUS, 0u);
  EXPECT_EQ(usbip::RET_ACTUAL_LENGTH, 1u);
  EXPECT_EQ(usbip::UNLINK_SEQNUM, 0u);
  // The status constants are signed, while the words that carry them are unsigned.
  EXPECT_EQ(usbip::STATUS_PIPE, -32);
  EXPECT_EQ(usbip::STATUS_CONNRESET, -104);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Five fixed words and five command-specific ones take 40 bytes, and the setup packet fills
    // the last 8.
    Bytes wire(48, 0xEE);
    usbip::putCommandHeader(wire.data(), c.header);
    EXPECT_EQ(wire, hex(c.bytes));
    usbip::CommandHeader back = usbip::getCommandHeader(hex(c.bytes).data());
    EXPECT_EQ(back.command, c.header.command);
    EXPECT_EQ(back.seqnum, c.header.seqnum);
    EXPECT_EQ(back.devid, c.header.devid);
    EXPECT_EQ(back.direction, c.header.direction);
    EXPECT_EQ(back.ep, c.header.ep);
    EXPECT_EQ(back.word, c.header.word);
    EXPECT_EQ(back.setup, c.header.setup);
  }
}

// A setup packet's fields are little-endian, as on the bus, inside the big-endian head.
TEST(UsbipLayout, SetupPacket) {
  // The value 0x0302 goes out as 02 03, low byte first. The result is the same eight bytes that
  // end the first submit case above, where the setup is given as raw bytes and is not swapped.
  std::array<uint8_t, 8> wire = usbip::encodeSetup({0x80, 0x06, 0x0302, 0x0409, 0x0040});
  EXPECT_EQ(Bytes(wire.begin(), wire.end()), hex("80 06 0203 0904 4000"));
  // Decoding has to undo the byte order: 02 03 must come back as 0x0302 and not as 0x0203.
  usbip::SetupPacket back = usbip::decodeSetup(wire);
  EXPECT_EQ(back.value, 0x0302);
  EXPECT_EQ(back.index, 0x0409);
  EXPECT_EQ(back.length, 0x0040);
}

}  // namespace
