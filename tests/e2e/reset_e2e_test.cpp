// A board that resets a hundred times in the middle of its exchanges, with -dev: every
// pass gets only what it asked for itself, never a block, a reply or SVF words that the
// host sent to an earlier pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/board_requests.h"
#include "common/wire.h"
#include "tests/e2e/host_harness.h"
#include "tests/support/hex_records.h"

namespace {

using board_requests::fileRequest;
using board_requests::openRequest;
using vboard::Bytes;

constexpr unsigned PASSES = 100;
constexpr uint8_t OPEN_READ_BINARY = 0x05;
constexpr uint8_t OPEN_WRITE_BINARY = 0x66;  // created, truncated
constexpr uint32_t PROBE_SIZE = 256;
constexpr uint32_t LARGE_READ = 16384;
constexpr uint32_t IMAGE_BASE = 0x9D000000;
constexpr size_t PASS_IMAGE_SIZE = 64 * 1024;

// Bytes that only pass `pass` is ever given.
Bytes passBytes(unsigned pass, size_t n) {
  return hex_records::randomBytes(n, 1000 + pass);
}

// Outside the window at IMAGE_BASE, so that its blocks go out while the file is read.
uint32_t passImageAddress(unsigned pass) {
  return 0x10000000 + pass * 0x100000;
}

// What the board is busy with when it resets.
enum class Interrupted { Download, FileRead, FileWrite, Svf, Status };
constexpr Interrupted INTERRUPTED[] = {Interrupted::Download, Interrupted::FileRead,
                                       Interrupted::FileWrite, Interrupted::Svf,
                                       Interrupted::Status};

class Resets : public e2e::HostTest {
 protected:
  int32_t ask(const RequestPacket& packet) {
    send(packet);
    Bytes word = reply(REPLY_WORD_SIZE);
    return word.size() == REPLY_WORD_SIZE ? getLeSigned32(word.data()) : INT32_MIN;
  }
  RequestPacket downloadRequest(const std::string& name) {
    return board_requests::downloadRequest(IMAGE_BASE, name);
  }

  // The start of a pass: nothing waits for the board, and a file read brings this pass's
  // own bytes, with nothing before or after them.
  void probe(unsigned pass) {
    ASSERT_TRUE(board().waitForPendingRead(1)) << output();
    ASSERT_EQ(board().unreadBytes(1), 0u) << "a reply of an earlier pass";
    ASSERT_EQ(board().unreadBytes(2), 0u) << "a block of an earlier pass";
    writeFile(
        "probe.bin",
        std::string(reinterpret_cast<const char*>(passBytes(pass, PROBE_SIZE).data()), PROBE_SIZE));
    int32_t fd = ask(openRequest(OPEN_READ_BINARY, "probe.bin"));
    ASSERT_GE(fd, 3) << output();
    send(fileRequest(REQ_READ, fd, PROBE_SIZE));
    ASSERT_EQ(reply(PROBE_SIZE), passBytes(pass, PROBE_SIZE));
    ASSERT_EQ(ask(fileRequest(REQ_CLOSE, fd)), 0);
    ASSERT_EQ(board().unreadBytes(1), 0u);
    ASSERT_EQ(board().unreadBytes(2), 0u);
  }

  // Starts an exchange and leaves it unfinished, with the host's answer under way.
  void interrupt(unsigned pass, Interrupted what) {
    switch (what) {
      case Interrupted::Download: {
        std::string name = "image" + std::to_string(pass) + ".hex";
        Bytes image = passBytes(pass, PASS_IMAGE_SIZE);
        writeFile(name, hex_records::s3Lines(passImageAddress(pass), image));
        send(downloadRequest(name));
        std::optional<vboard::Block> block = vboard::receiveBlock(board());
        ASSERT_TRUE(block) << output();
        ASSERT_EQ(block->address, passImageAddress(pass)) << "a block of an earlier download";
        ASSERT_FALSE(block->data.empty());
        ASSERT_TRUE(std::equal(block->data.begin(), block->data.end(), image.begin()));
        break;
      }
      case Interrupted::FileRead: {
        int32_t fd = ask(openRequest(OPEN_READ_BINARY, "large.bin"));
        ASSERT_GE(fd, 3);
        send(fileRequest(REQ_READ, fd, LARGE_READ));
        break;
      }
      case Interrupted::FileWrite: {
        int32_t fd = ask(openRequest(OPEN_WRITE_BINARY, "written.bin"));
        ASSERT_GE(fd, 3);
        send(fileRequest(REQ_WRITE, fd, 5000));
        ASSERT_TRUE(board().send(1, Bytes(1000, 0x77))) << "the host took no data";
        break;
      }
      case Interrupted::Svf:
        ASSERT_EQ(ask(board_requests::svfRequest("words.svf")), 1);
        break;
      case Interrupted::Status:
        send(board_requests::request(REQ_STATUS));
        break;
    }
  }
};

TEST_F(Resets, NoPassIsGivenWhatTheHostSentAnEarlierOne) {
  writeFile("large.bin", std::string(LARGE_READ, 'L'));
  std::string svf = "SIR 10 TDI (2F4);\n";
  for (size_t i = 0; i < 6912 + 4; ++i) svf += "SDR 16 TDI (5A5A);\n";
  svf += "SIR 10 TDI (2F4);\n";
  for (size_t i = 0; i < 512 + 4; ++i) svf += "SDR 16 TDI (5A5A);\n";
  writeFile("words.svf", svf);
  startHost({"-dev", "blink.hex"});
  for (unsigned pass = 0; pass < PASSES; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    probe(pass);
    if (HasFatalFailure()) return;
    Interrupted what = INTERRUPTED[pass % std::size(INTERRUPTED)];
    interrupt(pass, what);
    if (what != Interrupted::Download && what != Interrupted::Svf) {
      ASSERT_EQ(board().unreadBytes(2), 0u) << "a block of an earlier pass";
    }
    if (HasFatalFailure()) return;
    board().reset(std::chrono::milliseconds(0));
  }
  probe(PASSES);
  send(board_requests::request(REQ_END));
  EXPECT_EQ(waitForExit(), 0) << output();
}

}  // namespace
