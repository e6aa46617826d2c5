#include "download/download_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/board_requests.h"
#include "common/wire.h"
#include "download/hex_watch.h"
#include "download/image_staging.h"
#include "link/pipes.h"
#include "service/request_loop.h"
#include "service/status_service.h"
#include "startup/command_line.h"
#include "tests/unit/download_fixture.h"

namespace {

using download_test::Bytes;
using download_test::intel;
using download_test::srec;
using fake::Endpoint;
namespace fs = std::filesystem;

constexpr uint32_t BASE = 0x9D000000;
constexpr auto JOB_TIMEOUT = std::chrono::seconds(10);

Bytes pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 3);
  return bytes;
}

class DownloadJob : public download_test::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    ASSERT_TRUE(waitForDownloadJobEnd(JOB_TIMEOUT));
    folder = fs::temp_directory_path() / ("bh-dl-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::string base = (folder / "prog").string();
    ASSERT_LT(base.size(), HEX_BASE_NAME_SIZE);
    std::copy(base.begin(), base.end(), hexBaseName.begin());
    hexBaseName[base.size()] = '\0';
    hexFile = base + ".hex";
    downloadPending = 1;
    hexFileTime = FileTime{};
    imageBase = BASE;
  }
  void TearDown() override {
    EXPECT_TRUE(waitForDownloadJobEnd(JOB_TIMEOUT));
    fs::remove_all(folder);
  }
  // Writes the hex file anew, with a last-write time that differs from the one before.
  void writeHexFile(const std::string& text) {
    bool existed = fs::exists(hexFile);
    fs::file_time_type before = existed ? fs::last_write_time(hexFile) : fs::file_time_type{};
    std::ofstream(hexFile, std::ios::binary) << text;
    if (existed) fs::last_write_time(hexFile, before + std::chrono::seconds(2));
  }
  RequestPacket downloadRequest(uint32_t base, const std::string& name) {
    RequestPacket packet = board_requests::request(REQ_DOWNLOAD);
    putLe32(packet.bytes.data() + 1, base);
    std::copy(name.begin(), name.end(), packet.bytes.begin() + 5);
    return packet;
  }
  // The pending flag of each status reply so far.
  std::vector<int> pendingFlags() {
    std::vector<int> flags;
    for (const Bytes& reply : board->writes(Endpoint::Ep1Out)) {
      if (reply.size() == ARG_BLOCK_SIZE) flags.push_back(reply[0]);
    }
    return flags;
  }
  fs::path folder;
  std::string hexFile;
};

TEST_F(DownloadJob, MissingFilePrintsItsNameAndTouchesNothing) {
  devMode = 1;
  hexFileTime = FileTime{1, 2};
  ImageWindow[5] = 0x12;
  std::string missing = (folder / "absent.hex").string();
  testing::internal::CaptureStdout();
  EXPECT_EQ(downloadJob(missing.c_str()), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("(" + missing + ")"), std::string::npos) << printed;
  EXPECT_TRUE(board->writes(Endpoint::Ep2Out).empty());
  EXPECT_EQ(downloadPending.load(), 1);
  EXPECT_EQ(hexFileTime.low, 1u);
  EXPECT_EQ(hexFileTime.high, 2u);
  EXPECT_EQ(ImageWindow[5], 0x12) << "the image is not reset for a file never opened";
}

TEST_F(DownloadJob, FileWithoutDataSendsTheEmptyBlockAndRecordsTheTime) {
  for (const char* text : {"", "\n\r\n\tcomment\nS0030000FC\n:00000001FF\n"}) {
    SCOPED_TRACE(text);
    SetUp();
    devMode = 1;
    writeHexFile(text);
    EXPECT_EQ(downloadJob(hexFile.c_str()), 0);
    std::vector<blocks::Block> sent = sentBlocks();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, 0u);
    EXPECT_EQ(sent[0].length, 0u);
    EXPECT_EQ(board->writes(Endpoint::Ep2Out).size(), 1u) << "one header packet only";
    EXPECT_EQ(downloadPending.load(), 0);
    EXPECT_NE(hexFileTime.low | hexFileTime.high, 0u);
  }
}

TEST_F(DownloadJob, MalformedLineSevenSendsNothingAndGivesSeven) {
  devMode = 1;
  std::string text;
  for (uint16_t k = 0; k < 6; ++k) text += srec('3', BASE + k * 16u, pattern(16, 1));
  writeHexFile(text + "; not a record\n" + srec('3', BASE + 0x100, pattern(4, 9)));
  EXPECT_EQ(downloadJob(hexFile.c_str()), 7);
  EXPECT_TRUE(board->writes(Endpoint::Ep2Out).empty());
  EXPECT_EQ(downloadPending.load(), 1);
  EXPECT_EQ(hexFileTime.low | hexFileTime.high, 0u) << "the time is not recorded";
}

TEST_F(DownloadJob, BlocksReachTheBoardInTheirOrder) {
  Bytes last = pattern(60, 0x40);
  writeHexFile(srec('3', BASE + 0x2010, pattern(16, 1)) + srec('3', 0x1000, pattern(32, 2)) +
               srec('3', BASE, pattern(8, 3)) + srec('3', BASE + 0x200000, last));
  EXPECT_EQ(downloadJob(hexFile.c_str()), 0);
  std::vector<blocks::Block> sent = sentBlocks();
  ASSERT_EQ(sent.size(), 5u);
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (const blocks::Block& block : sent) order.emplace_back(block.address, block.length);
  EXPECT_EQ(order,
            (std::vector<std::pair<uint32_t, uint32_t>>{
                {0x1000, 32}, {BASE + 0x200000, 60}, {BASE, 4096}, {BASE + 0x2000, 4096}, {0, 0}}));
  EXPECT_EQ(sent[4].headerData, Bytes(last.begin(), last.begin() + 56))
      << "the empty block carries what the RunBuffer last held";
}

TEST_F(DownloadJob, BaseZeroSendsNoEmptyBlock) {
  imageBase = 0;
  writeHexFile(intel(0, 0, pattern(8, 1)));
  EXPECT_EQ(downloadJob(hexFile.c_str()), 0);
  std::vector<blocks::Block> sent = sentBlocks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, 0u);
  EXPECT_EQ(sent[0].length, 4096u);
}

TEST_F(DownloadJob, SecondJobStartsFromAFreshWindow) {
  writeHexFile(srec('3', BASE, pattern(16, 1)));
  EXPECT_EQ(downloadJob(hexFile.c_str()), 0);
  SetUp();
  writeHexFile(srec('3', BASE + 0x1000, pattern(16, 2)));
  EXPECT_EQ(downloadJob(hexFile.c_str()), 0);
  std::vector<blocks::Block> sent = sentBlocks();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].address, BASE + 0x1000);
}

TEST_F(DownloadJob, EndedPassStopsTheJobAtItsFirstBlock) {
  devMode = 1;
  writeHexFile(srec('3', 0x1000, pattern(16, 1)) + srec('3', 0x2000, pattern(16, 1)));
  transferPass = passGeneration.load() - 1;
  EXPECT_EQ(downloadJob(hexFile.c_str()), 2) << "stopped at the line whose run broke off";
  EXPECT_TRUE(board->writes(Endpoint::Ep2Out).empty());
  EXPECT_EQ(downloadPending.load(), 1);
  EXPECT_EQ(hexFileTime.low | hexFileTime.high, 0u);
}

TEST_F(DownloadJob, RequestStartsTheJobOnItsOwnThread) {
  writeHexFile(srec('3', BASE + 0x10, pattern(16, 1)));
  RequestPacket packet = downloadRequest(BASE, hexFile);
  packet.bytes[63] = 'z';
  board->queueRequest(packet);
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), 0);
  ASSERT_TRUE(waitForDownloadJobEnd(JOB_TIMEOUT));
  EXPECT_EQ(imageBase, BASE);
  EXPECT_EQ(std::string(transferName.data()), hexFile);
  EXPECT_EQ(downloadPending.load(), 0);
  EXPECT_TRUE(board->writes(Endpoint::Ep1Out).empty()) << "no reply";
  std::vector<blocks::Block> sent = sentBlocks();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].address, BASE);
  EXPECT_EQ(sent[1].length, 0u);
}

TEST_F(DownloadJob, NameFillingTheFieldIsItsFiftyEightCharacters) {
  RequestPacket packet = board_requests::request(REQ_DOWNLOAD);
  std::fill(packet.bytes.begin() + 5, packet.bytes.end(), 'n');
  board->queueRequest(packet);
  board->queueRequest(board_requests::request(REQ_END));
  testing::internal::CaptureStdout();
  EXPECT_EQ(serveRequests(), 0);
  ASSERT_TRUE(waitForDownloadJobEnd(JOB_TIMEOUT));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("(" + std::string(58, 'n') + ")"), std::string::npos) << printed;
  EXPECT_EQ(std::string(transferName.data()), std::string(58, 'n'));
}

TEST_F(DownloadJob, RequestDuringAJobStopsItAndRunsTheNewOne) {
  std::string second = (folder / "second.hex").string();
  writeHexFile(srec('3', BASE, pattern(16, 1)));
  std::ofstream(second) << srec('3', 0x80000000 + 0x1000, pattern(16, 2));
  board->queueRequest(downloadRequest(BASE, hexFile));
  board->queueRequest(downloadRequest(0x80000000, second));
  board->queueRequest(board_requests::request(REQ_END));
  int result = -5;
  {
    // Holding the bulkOut lock keeps the first job at its first block, as a board that
    // takes nothing on endpoint 2 would.
    std::unique_lock<std::mutex> hold(bulkOutLock);
    std::thread loop([&] { result = serveRequests(); });
    EXPECT_TRUE(board->waitUntilDrained(std::chrono::seconds(5)))
        << "the second request does not wait for the first job";
    hold.unlock();
    loop.join();
  }
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(waitForDownloadJobEnd(JOB_TIMEOUT));
  std::vector<blocks::Block> sent = sentBlocks();
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (const blocks::Block& block : sent) order.emplace_back(block.address, block.length);
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{0x80001000, 4096}, {0, 0}}))
      << "nothing of the first image once the second was asked for";
  EXPECT_EQ(imageBase, 0x80000000u);
}

TEST_F(DownloadJob, EndedPassStopsAJobWithinAFewThousandLines) {
  // Every byte inside the window, so that nothing is sent before the end of the file.
  std::string text;
  for (uint32_t line = 0; line < 20000; ++line)
    text += srec('3', BASE + (line % 4096) * 16, pattern(16, 1));
  writeHexFile(text);
  transferPass = passGeneration.load() - 1;
  EXPECT_EQ(downloadJob(hexFile.c_str()), 4096);
  EXPECT_TRUE(board->writes(Endpoint::Ep2Out).empty());
}

TEST_F(DownloadJob, WithoutDevTheStatusAfterADownloadOwesNothing) {
  writeHexFile(srec('3', BASE, pattern(16, 1)));
  board->queueRequest(board_requests::request(REQ_STATUS));
  board->queueRequest(downloadRequest(BASE, hexFile));
  board->queueRequest(board_requests::request(REQ_STATUS));
  board->queueRequest(board_requests::request(REQ_END));
  EXPECT_EQ(serveRequests(), 0);
  EXPECT_EQ(pendingFlags(), (std::vector<int>{1, 0}));
}

TEST_F(DownloadJob, DevModeOffersEachNewBuildOnce) {
  devMode = 1;
  writeHexFile(srec('3', BASE, pattern(16, 1)));
  auto serve = [&](std::vector<RequestPacket> requests) {
    for (const RequestPacket& packet : requests) board->queueRequest(packet);
    board->queueRequest(board_requests::request(REQ_END));
    EXPECT_EQ(serveRequests(), 0);
    EXPECT_TRUE(waitForDownloadJobEnd(JOB_TIMEOUT));
  };
  serve({board_requests::request(REQ_STATUS), downloadRequest(BASE, hexFile)});
  serve({board_requests::request(REQ_STATUS)});
  writeHexFile(srec('3', BASE, pattern(16, 7)));
  serve({board_requests::request(REQ_STATUS), downloadRequest(BASE, hexFile)});
  serve({board_requests::request(REQ_STATUS)});
  EXPECT_EQ(pendingFlags(), (std::vector<int>{1, 0, 1, 0}));
  std::vector<blocks::Block> sent = sentBlocks();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].data[0], 1);
  EXPECT_EQ(sent[2].data[0], 7) << "the second download sends the new build";
}

}  // namespace
