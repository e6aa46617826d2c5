// Program downloads seen from the board: the blocks that reach endpoint 2, their order
// and their bytes, and the pending flag of -dev across downloads.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/messages.h"
#include "common/wire.h"
#include "tests/e2e/host_harness.h"
#include "tests/support/hex_records.h"

namespace {

using board_requests::request;
using hex_records::Bytes;
using hex_records::randomBytes;
using hex_records::s3Lines;
using vboard::BlockArrival;

using e2e::BASE;
constexpr uint32_t PAGE = 4096;
constexpr uint32_t WINDOW = 0x100000;

class Download : public e2e::HostTest {
 protected:
  uint8_t pendingFlag() {
    send(request(REQ_STATUS));
    std::optional<vboard::Bytes> block = board().readReply(ARG_BLOCK_SIZE);
    EXPECT_TRUE(block) << output();
    return block ? (*block)[0] : 0xEE;
  }
  // Starts the host on `words`, downloads `text` as blink.hex with `base` and gives what
  // the board kept.
  std::optional<vboard::MemoryMap> download(const std::string& text, uint32_t base = BASE) {
    writeFile("blink.hex", text);
    startHost({"blink.hex"});
    expectServed();
    send(board_requests::downloadRequest(base, "blink.hex"));
    return vboard::receiveDownload(board(), std::chrono::seconds(20));
  }
};

TEST_F(Download, FullImageOfOneMebibyte) {
  Bytes image = randomBytes(WINDOW, 1);
  std::optional<vboard::MemoryMap> memory = download(s3Lines(BASE, image));
  ASSERT_TRUE(memory) << output();
  EXPECT_EQ(memory->read(BASE, WINDOW), image);
  std::vector<BlockArrival> expected;
  for (uint32_t page = 0; page < 256; ++page) expected.push_back({BASE + page * PAGE, PAGE});
  expected.push_back({0, 0});
  EXPECT_EQ(memory->arrivals(), expected);
  endRun();
}

TEST_F(Download, SparseImageAndDataOutsideTheWindow) {
  Bytes below = randomBytes(100, 2);
  Bytes first = randomBytes(10, 3);
  Bytes straddling = randomBytes(32, 4);
  Bytes far = randomBytes(5000, 5);
  Bytes last = randomBytes(3, 6);
  std::string text = s3Lines(BASE + 0x8100, first) + s3Lines(BASE - 50, below) +
                     s3Lines(BASE + WINDOW - 16, straddling) + s3Lines(0xA0000000, far) +
                     s3Lines(BASE + 0x10, last);
  std::optional<vboard::MemoryMap> memory = download(text);
  ASSERT_TRUE(memory) << output();
  // Runs outside the window as they end, a full run of 4096 and its rest, the window's
  // pages in ascending order, then the empty block.
  EXPECT_EQ(memory->arrivals(), (std::vector<BlockArrival>{{BASE - 50, 100},
                                                           {BASE + WINDOW - 16, 32},
                                                           {0xA0000000, 4096},
                                                           {0xA0001000, 904},
                                                           {BASE, PAGE},
                                                           {BASE + 0x8000, PAGE},
                                                           {0, 0}}));
  // The run below the base went out whole; page 0, later, covers its upper half.
  EXPECT_EQ(memory->read(BASE - 50, 50), Bytes(below.begin(), below.begin() + 50));
  EXPECT_EQ(memory->read(BASE + WINDOW - 16, 32), straddling);
  EXPECT_EQ(memory->read(0xA0000000, 5000), far);
  EXPECT_EQ(memory->read(BASE + 0x10, 3), last);
  EXPECT_EQ(memory->read(BASE + 0x8100, 10), first);
  EXPECT_EQ(memory->read(BASE + 0x8000, 0x100), Bytes(0x100, 0xFF)) << "filled with 0xFF";
  endRun();
}

TEST_F(Download, MissingFilePrintsItsName) {
  startHost({"blink.hex"});
  expectServed();
  send(board_requests::downloadRequest(BASE, "absent.hex"));
  std::string message = messageText(Message::HexFileOpenFailed).english;
  message.replace(message.find("%s"), 2, "absent.hex");
  EXPECT_TRUE(waitForOutput(message)) << output();
  endRun();
  EXPECT_EQ(board().unreadBytes(2), 0u);
}

TEST_F(Download, DevModeOffersEachNewBuild) {
  Bytes build1 = randomBytes(64, 10);
  Bytes build2 = randomBytes(64, 11);
  writeFile("blink.hex", s3Lines(BASE, build1));
  startHost({"-dev", "blink.hex"});
  expectServed();
  EXPECT_EQ(pendingFlag(), 1);
  send(board_requests::downloadRequest(BASE, "blink.hex"));
  std::optional<vboard::MemoryMap> first = vboard::receiveDownload(board());
  ASSERT_TRUE(first) << output();
  EXPECT_EQ(first->read(BASE, 64), build1);
  // The job records the file's time after its last block; a second request waits for that.
  send(board_requests::downloadRequest(BASE, "absent.hex"));
  ASSERT_TRUE(waitForOutput("absent.hex")) << output();
  EXPECT_EQ(pendingFlag(), 0) << "no change, nothing owed";

  std::filesystem::path hex = workDir() / "blink.hex";
  auto before = std::filesystem::last_write_time(hex);
  writeFile("blink.hex", s3Lines(BASE, build2));
  std::filesystem::last_write_time(hex, before + std::chrono::seconds(2));
  EXPECT_EQ(pendingFlag(), 1) << "the file was written anew";
  send(board_requests::downloadRequest(BASE, "blink.hex"));
  std::optional<vboard::MemoryMap> second = vboard::receiveDownload(board());
  ASSERT_TRUE(second) << output();
  EXPECT_EQ(second->read(BASE, 64), build2);
  endRun();
}

TEST_F(Download, DemonstrationFirmwareDownloadsTheSampleProgram) {
  child::Options make;
  make.program = BRINE_SAMPLE_HEX_EXE;
  make.arguments = {"brine-sample-hex", (workDir() / "sample.hex").string()};
  ASSERT_EQ(child::run(make).status, 0);
  startHost({"sample.hex", "hello"});
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  vboard::FirmwareRun run{board(), log, vboard::DEFAULT_WAIT, {}, false};
  const vboard::StepRow steps[] = {{"wait", vboard::waitForHost},
                                   {"status", vboard::askStatus},
                                   {"download", vboard::downloadProgram},
                                   {"end", vboard::endRun}};
  EXPECT_TRUE(vboard::runFirmware(run, steps));
  std::string text;
  std::rewind(log);
  for (int c = std::fgetc(log); c != EOF; c = std::fgetc(log)) text += static_cast<char>(c);
  std::fclose(log);
  // The boot words as a run outside the window, the program's page, the empty block.
  EXPECT_NE(text.find("3 blocks downloaded, all 304 bytes of the program checked"),
            std::string::npos)
      << text;
  EXPECT_EQ(waitForExit(), 0) << output();
}

}  // namespace
