#include "download/block_transfer.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/unit/download_fixture.h"

namespace {

struct LengthCase {
  int32_t length;
  size_t packets;
};

const std::vector<LengthCase> LENGTH_CASES = {
    {0, 1}, {1, 1}, {56, 1}, {57, 2}, {120, 2}, {121, 3}, {4096, 65},
};

class BlockTransfer : public download_test::BoardFixture {};

TEST_F(BlockTransfer, PacketsForEachLength) {
  std::array<uint8_t, 4096> source{};
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13 + 5);
  for (const LengthCase& c : LENGTH_CASES) {
    SCOPED_TRACE(c.length);
    SetUp();
    EXPECT_TRUE(sendBlock(0x9D000000, c.length, source.data()));
    std::vector<fake::Bytes> packets = board->writes(fake::Endpoint::Ep2Out);
    ASSERT_EQ(packets.size(), c.packets);
    std::vector<blocks::Block> sent = blocks::decode(packets);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, 0x9D000000u);
    EXPECT_EQ(sent[0].length, static_cast<uint32_t>(c.length));
    EXPECT_EQ(sent[0].data, fake::Bytes(source.begin(), source.begin() + c.length));
    EXPECT_EQ(sent[0].headerData, fake::Bytes(source.begin(), source.begin() + 56))
        << "the header always carries the source's first 56 bytes";
    EXPECT_TRUE(sent[0].fillerIsZero);
  }
}

TEST_F(BlockTransfer, HeaderIsLittleEndian) {
  std::array<uint8_t, 256> source{};
  sendBlock(0x1000, 0x100, source.data());
  fake::Bytes header = board->writes(fake::Endpoint::Ep2Out).at(0);
  EXPECT_EQ(fake::Bytes(header.begin(), header.begin() + 8),
            (fake::Bytes{0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
}

TEST_F(BlockTransfer, FailingWritesDoNotStopTheBlock) {
  std::array<uint8_t, 4096> source{};
  usbDriver.MPUSBClose(bulkOut.load());
  EXPECT_TRUE(sendBlock(0, 4096, source.data()));
  EXPECT_EQ(board->staleWrites(), 65u);
}

TEST_F(BlockTransfer, NothingGoesOutOnceThePassHasEnded) {
  std::array<uint8_t, 64> source{};
  passGeneration.fetch_add(1);
  EXPECT_FALSE(sendBlock(0, 8, source.data()));
  EXPECT_TRUE(board->writes(fake::Endpoint::Ep2Out).empty());
  EXPECT_EQ(board->staleWrites(), 0u);
}

}  // namespace
