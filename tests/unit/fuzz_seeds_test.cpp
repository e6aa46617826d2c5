// The committed seed corpus of the fuzz targets (fuzz/seeds) is what these builders make:
// small inputs that reach deep into each parser. A change of a layout shows here; run the
// suite with BRINEHOST_WRITE_SEEDS=1 to write the seeds anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/board_requests.h"
#include "common/wire.h"
#include "contracts/usbip_wire.h"

namespace {

// With the variable set the seed is written first and then compared like any other. A seed that is
// absent reads as an empty string, so it fails the comparison instead of being passed over.
void writeSeed(const std::string& target, const std::string& name, const std::string& bytes) {
  std::filesystem::path seed = std::filesystem::path(SOURCE_DIR) / "fuzz" / "seeds" / target / name;
  if (std::getenv("BRINEHOST_WRITE_SEEDS") != nullptr) {
    std::filesystem::create_directories(seed.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before it is opened for reading below.
    std::ofstream(seed, std::ios::binary) << bytes;
  }
  std::ifstream in(seed, std::ios::binary);
  std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(committed, bytes) << seed << " is not what its builder makes";
}

std::string packetBytes(const RequestPacket& packet) {
  return std::string(packet.bytes.begin(), packet.bytes.end());
}

// Gives the packet as a string, so that a test can join requests and the data that follows them
// with +.
std::string fileRequest(uint8_t code, int32_t descriptor, uint32_t value, int32_t origin = 0) {
  return packetBytes(board_requests::fileRequest(code, descriptor, value, origin));
}

std::string openRequest(uint8_t flags, const char* name) {
  return packetBytes(board_requests::openRequest(flags, name));
}

// Used by the reader's seed and by the request seed that sends it as a file, so a change here
// alters both.
const std::string SVF_TEXT =
    "SIR 10 TDI (2F4);\nSDR 16 TDI (0000);\nSDR 16 TDI (12AB);\n"
    "SDR 16 TDI (0000);\nSDR 16 TDI (-1);\nshort\n"
    "SIR 10 TDI (2F4);\nRUNTEST 10 TCK;\nSDR 16 TDI (00FF);\n";

TEST(FuzzSeeds, SvfReader) {
  writeSeed("svf_reader_fuzz", "two-markers", SVF_TEXT);
  writeSeed("svf_reader_fuzz", "long-line",
            "SIR 10 TDI (2F4)\n" + std::string(300, 'x') + "\nSDR 16 TDI (BEEF);\n");
}

// A seed is fixed beforehand and cannot use the reply of an open, so descriptor 3 is written into
// the requests. The length of a write must match the text after it: "line\none\n" is 9 bytes, and
// with any other number the requests behind it would be read from the wrong place.
TEST(FuzzSeeds, RequestDispatch) {
  // A file created, written in text mode, sought, read back and closed; then an SVF file
  // written through the same requests and asked for.
  std::string files = openRequest(OPEN_CREATE | OPEN_TRUNCATE, "seed.txt") +
                      fileRequest(REQ_WRITE, 3, 9) + "line\none\n" +
                      fileRequest(REQ_SEEK, 3, 0, 0) + fileRequest(REQ_READ, 3, 100) +
                      fileRequest(REQ_CLOSE, 3, 0);
  writeSeed("request_dispatch_fuzz", "files", files);
  std::string svf = openRequest(OPEN_ACCESS_WRITE | OPEN_BINARY | OPEN_CREATE, "seed.svf") +
                    fileRequest(REQ_WRITE, 3, static_cast<uint32_t>(SVF_TEXT.size())) + SVF_TEXT +
                    fileRequest(REQ_CLOSE, 3, 0) +
                    packetBytes(board_requests::svfRequest("seed.svf"));
  writeSeed("request_dispatch_fuzz", "svf", svf);
  // 5000 bytes are written but 10000 asked for, so the read runs past the end of the file.
  writeSeed("request_dispatch_fuzz", "long-read",
            openRequest(OPEN_ACCESS_WRITE | OPEN_BINARY | OPEN_CREATE | OPEN_TRUNCATE, "big.bin") +
                fileRequest(REQ_WRITE, 3, 5000) + std::string(5000, 'b') +
                fileRequest(REQ_SEEK, 3, 0, 0) + fileRequest(REQ_READ, 3, 10000));
}

}  // namespace

namespace {

// A string descriptor as a device gives it: length, type 3, UTF-16LE code units.
std::string stringDescriptor(const std::string& text) {
  // The length counts these two bytes and two for each character: "OTHER" gives 12. It has to fit
  // one byte, so the text can have at most 126 characters.
  std::string bytes{static_cast<char>(2 + 2 * text.size()), 3};
  // A zero high byte makes a code unit of an ASCII character; other text would need a real
  // conversion.
  for (char c : text) bytes += std::string{c, 0};
  return bytes;
}

// One device record of find_board_fuzz: flags (bit 0 opens, bit 1 length reported),
// reported length, descriptor size, descriptor.
std::string deviceRecord(uint8_t flags, uint8_t reported, const std::string& descriptor) {
  // The size is one byte too and tells where the next record begins.
  return std::string{static_cast<char>(flags), static_cast<char>(reported),
                     static_cast<char>(descriptor.size())} +
         descriptor;
}

TEST(FuzzSeeds, FindBoard) {
  // The braces make a string of two bytes, each of value 2; parentheses would give a count and a
  // character.
  writeSeed("find_board_fuzz", "other_then_board",
            std::string{2, 2} + deviceRecord(1, 0, stringDescriptor("OTHER")) +
                deviceRecord(1, 0, stringDescriptor("QUAYLINK board")));
  // The first device does not open. The second opens and reports a length of 200, though its
  // descriptor has only 18 bytes.
  writeSeed("find_board_fuzz", "closed_then_long_length",
            std::string{2, 1} + deviceRecord(0, 0, stringDescriptor("QUAYLINK")) +
                deviceRecord(3, 200, stringDescriptor("QUAYLINK")));
}

TEST(FuzzSeeds, CommandLine) {
  // The arguments are parted by zero bytes, at which a plain literal would end, so the length is
  // given: 18 + 1 + 4 + 1 + 9 + 1 + 1 + 1 + 1 = 37. It must be counted anew when the text changes.
  writeSeed("command_line_fuzz", "own_name_dev",
            std::string("/usr/bin/brinehost\0-dev\0blink.hex\0a\0b", 37));
  writeSeed("command_line_fuzz", "hex_name", std::string("C:\\work\\blink.exe\0-dev\0x", 24));
}

}  // namespace

namespace {

std::string commandBytes(uint32_t command, uint32_t seqnum, uint32_t direction, uint32_t ep,
                         uint32_t length, const std::array<uint8_t, 8>& setup = {}) {
  usbip::CommandHeader header;
  header.command = command;
  header.seqnum = seqnum;
  // Bus number in the upper half and device number in the lower, 0x10001, which goes with bus id
  // 1-1.
  header.devid = 1 << 16 | 1;
  header.direction = direction;
  header.ep = ep;
  header.word[usbip::SUBMIT_BUFFER_LENGTH] = length;
  header.setup = setup;
  std::string bytes(usbip::COMMAND_HEADER_SIZE, '\0');
  usbip::putCommandHeader(reinterpret_cast<uint8_t*>(bytes.data()), header);
  return bytes;
}

std::string opRequest(uint16_t code) {
  std::string bytes(usbip::OP_HEADER_SIZE, '\0');
  usbip::putOpHeader(reinterpret_cast<uint8_t*>(bytes.data()), {usbip::PROTOCOL_VERSION, code, 0});
  return bytes;
}

// A session with the virtual board's first device (bus id 1-1): descriptors, a
// configuration, data out on both endpoints, a read and its unlink.
TEST(FuzzSeeds, VirtualBoardCommands) {
  using namespace usbip;
  writeSeed("vboard_command_fuzz", "device_list", opRequest(OP_REQ_DEVLIST));
  // The bus id is a field of fixed size. Replacing three zeros by three characters keeps its
  // length and leaves the rest as padding.
  std::string busid(BUSID_SIZE, '\0');
  busid.replace(0, 3, "1-1");
  std::string session = opRequest(OP_REQ_IMPORT) + busid;
  // The length stands in the header and again in the setup packet, and the two agree: 18 here, 64
  // in the next command.
  session += commandBytes(CMD_SUBMIT, 1, DIR_IN, 0, 18,
                          encodeSetup({REQUEST_TYPE_DEVICE_TO_HOST, REQUEST_GET_DESCRIPTOR,
                                       DESCRIPTOR_DEVICE << 8, 0, 18}));
  // The low byte of the value is the string's index, here 2, and 0x0409 is the language, US
  // English.
  session += commandBytes(CMD_SUBMIT, 2, DIR_IN, 0, 64,
                          encodeSetup({REQUEST_TYPE_DEVICE_TO_HOST, REQUEST_GET_DESCRIPTOR,
                                       DESCRIPTOR_STRING << 8 | 2, 0x0409, 64}));
  // Sets configuration 1, which a USB device needs before its endpoints other than 0 can be used.
  session += commandBytes(CMD_SUBMIT, 3, DIR_OUT, 0, 0,
                          encodeSetup({0, REQUEST_SET_CONFIGURATION, 1, 0, 0}));
  // Data going out follows its header at once, as many bytes as the header's length says.
  session += commandBytes(CMD_SUBMIT, 4, DIR_OUT, 1, 64) + std::string(64, '\x07');
  session += commandBytes(CMD_SUBMIT, 5, DIR_OUT, 2, 64) + std::string(64, '\x00');
  session += commandBytes(CMD_SUBMIT, 6, DIR_IN, 1, 64);
  std::string unlink = commandBytes(CMD_UNLINK, 7, DIR_OUT, 0, 0);
  // Five words of four bytes come first (command, number, device, direction, endpoint), so byte 20
  // holds the number of the command to unlink: 6, the read just before.
  putBe32(reinterpret_cast<uint8_t*>(unlink.data()) + 20, 6);
  writeSeed("vboard_command_fuzz", "session", session + unlink);
}

}  // namespace
