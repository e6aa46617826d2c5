/*
 * Feeds tables of address runs through appendToRun, flushRun and finishImage and compares the
 * blocks sent with the expected ones. A run wholly inside the window of 0x100000 bytes from
 * imageBase is held in ImageWindow and leaves at the end as 4096-byte pages, without those that
 * are all 0xFF; any other run goes out at once under its own address and length. The run and the
 * window are state shared by all the tests, so each one calls resetImage before it checks
 * anything. The last test covers runSpaceFor and growRun, which let a caller write straight into
 * the run's buffer.
 */
#include "download/image_staging.h"

#include <gtest/gtest.h>

#include "tests/unit/download_fixture.h"

namespace {

using download_test::Bytes;

struct StagedRun {
  uint32_t address;
  uint32_t length;
  int fill;  // every byte this value, or -1 for a pattern of its own
};

// A block the board should get, and the runs whose bytes it carries over 0xFF.
struct ExpectedBlock {
  uint32_t address;
  uint32_t length;
  // Indexes into StagingCase::runs, in the order they are laid down: where two runs overlap, the
  // later index overwrites the earlier.
  std::vector<size_t> runs;
};

struct StagingCase {
  const char* what;
  uint32_t base;
  std::vector<StagedRun> runs;
  std::vector<ExpectedBlock> blocks;  // in the order sent
};

constexpr uint32_t BASE = 0x9D000000;
constexpr uint32_t EMPTY_LENGTH = 0;

Bytes bytesOf(const StagedRun& run, size_t index) {
  Bytes bytes(run.length);
  for (size_t k = 0; k < run.length; ++k) {
    // The remainder by 255 keeps the pattern within 0 to 254, so a patterned byte is never
    // mistaken for blank 0xFF. Run 1 starts 38, 45, 52.
    bytes[k] = run.fill >= 0 ? static_cast<uint8_t>(run.fill)
                             : static_cast<uint8_t>((index * 37 + k * 7 + 1) % 255);
  }
  return bytes;
}

// Limits are tested from both sides: 16 bytes at BASE + 0xFFFF0 end exactly at the window's end,
// while at BASE + 0xFFFF8 they pass it by 8 and the run is sent whole, not split. In the overlap
// row, 0x10 to 0x13 keep 0x11 and 0x14 to 0x1B hold 0x22.
const std::vector<StagingCase> STAGING_CASES = {
    {"no data: the empty block alone", BASE, {}, {{0, EMPTY_LENGTH, {}}}},
    {"16 bytes ending at the window's last byte are inside",
     BASE,
     {{BASE + 0xFFFF0, 16, -1}},
     {{BASE + 0xFF000, 4096, {0}}, {0, EMPTY_LENGTH, {}}}},
    {"16 bytes reaching 8 past the window go out at once",
     BASE,
     {{BASE + 0xFFFF8, 16, -1}},
     {{BASE + 0xFFFF8, 16, {0}}, {0, EMPTY_LENGTH, {}}}},
    {"16 bytes beginning 8 below the window: none placed in page 0",
     BASE,
     {{BASE - 8, 16, -1}},
     {{BASE - 8, 16, {0}}, {0, EMPTY_LENGTH, {}}}},
    {"4096 bytes at the base are page 0",
     BASE,
     {{BASE, 4096, -1}},
     {{BASE, 4096, {0}}, {0, EMPTY_LENGTH, {}}}},
    {"one byte sends its whole page",
     BASE,
     {{BASE + 0x5123, 1, 0x00}},
     {{BASE + 0x5000, 4096, {0}}, {0, EMPTY_LENGTH, {}}}},
    {"a page set to all 0xFF is blank",
     BASE,
     {{BASE + 0x2000, 4096, 0xFF}},
     {{0, EMPTY_LENGTH, {}}}},
    {"a page with its last byte set is not blank",
     BASE,
     {{BASE + 0x2000, 4095, 0xFF}, {BASE + 0x2FFF, 1, 0xFE}},
     {{BASE + 0x2000, 4096, {0, 1}}, {0, EMPTY_LENGTH, {}}}},
    {"the later of two runs at one address wins",
     BASE,
     {{BASE + 0x10, 8, 0x11}, {BASE + 0x14, 8, 0x22}},
     {{BASE, 4096, {0, 1}}, {0, EMPTY_LENGTH, {}}}},
    {"runs outside while reading, then pages in ascending order, then the empty block",
     BASE,
     {{BASE + 0x3000, 100, -1},
      {0x1000, 200, -1},
      {BASE + 0x1000, 50, -1},
      {BASE + 0x100000, 10, -1},
      {BASE + 0x3800, 100, -1}},
     {{0x1000, 200, {1}},
      {BASE + 0x100000, 10, {3}},
      {BASE + 0x1000, 4096, {2}},
      {BASE + 0x3000, 4096, {0, 4}},
      {0, EMPTY_LENGTH, {}}}},
    {"a run wrapping past 0xFFFFFFFF is outside",
     0xFFF00000,
     {{0xFFFFFFF8, 16, -1}},
     {{0xFFFFFFF8, 16, {0}}, {0, EMPTY_LENGTH, {}}}},
    {"base 0 and 8 bytes at 0: page 0 and no empty block", 0, {{0, 8, -1}}, {{0, 4096, {0}}}},
    {"base 0 and nothing: nothing at all", 0, {}, {}},
    // A window that reaches past the top of the address space holds only what lies below it.
    {"high window: a run ending at 0xFFFFFFFF is inside",
     0xFFFF0000,
     {{0xFFFFFFF0, 16, -1}},
     {{0xFFFFF000, 4096, {0}}, {0, EMPTY_LENGTH, {}}}},
    {"high window: a run wrapping past 0xFFFFFFFF is outside",
     0xFFFF0000,
     {{0xFFFFFFF8, 16, -1}},
     {{0xFFFFFFF8, 16, {0}}, {0, EMPTY_LENGTH, {}}}},
    {"high window: low addresses are outside",
     0xFFFF0000,
     {{0x8, 16, -1}},
     {{0x8, 16, {0}}, {0, EMPTY_LENGTH, {}}}},
};

class ImageStaging : public download_test::BoardFixture {};

TEST_F(ImageStaging, TableOfRuns) {
  for (const StagingCase& c : STAGING_CASES) {
    SCOPED_TRACE(c.what);
    // GoogleTest calls SetUp only once before the body, so the loop repeats it for each row;
    // sentBlocks must then hold this row's blocks alone.
    SetUp();
    imageBase = c.base;
    resetImage();
    std::vector<Bytes> runBytes;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      runBytes.push_back(bytesOf(c.runs[i], i));
      ASSERT_TRUE(appendToRun(c.runs[i].address, runBytes.back()));
      // Flushing after every append keeps the rows' runs apart even where they touch, as 4095
      // bytes at BASE + 0x2000 and one at BASE + 0x2FFF do.
      ASSERT_TRUE(flushRun());
      EXPECT_EQ(runLength, 0u);
      EXPECT_EQ(runAddress, 0u);
    }
    // The end of a download: the empty run, the pages, then the end block.
    ASSERT_TRUE(finishImage());
    std::vector<blocks::Block> sent = sentBlocks();
    // A wrong count ends the test here, before the loop could index past the end of c.blocks.
    ASSERT_EQ(sent.size(), c.blocks.size());
    for (size_t b = 0; b < sent.size(); ++b) {
      SCOPED_TRACE(b);
      const ExpectedBlock& expected = c.blocks[b];
      EXPECT_EQ(sent[b].address, expected.address);
      EXPECT_EQ(sent[b].length, expected.length);
      // Bytes that no run covers are expected as 0xFF, the value resetImage fills the window with.
      Bytes content(expected.length, 0xFF);
      for (size_t r : expected.runs) {
        for (size_t k = 0; k < c.runs[r].length; ++k) {
          // Unsigned wrap does the work here: a byte below the block gives a huge offset and is
          // dropped, while byte 8 of the run at 0xFFFFFFF8 has address 0 and still lands at offset
          // 8.
          uint32_t offset = c.runs[r].address + static_cast<uint32_t>(k) - expected.address;
          if (offset < content.size()) content[offset] = runBytes[r][k];
        }
      }
      EXPECT_EQ(sent[b].data, content);
    }
  }
}

TEST_F(ImageStaging, ResetFillsTheWindowAndEmptiesTheRun) {
  // Both ends are dirtied so that a fill stopping one byte short is noticed.
  ImageWindow[0] = 0;
  ImageWindow[IMAGE_WINDOW_SIZE - 1] = 0;
  runAddress = 0x1234;
  runLength = 7;
  resetImage();
  EXPECT_TRUE(
      std::all_of(ImageWindow.begin(), ImageWindow.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(runAddress, 0u);
  EXPECT_EQ(runLength, 0u);
}

}  // namespace

namespace {

TEST(RunSpace, OnlyForBytesThatContinueTheRunAndFit) {
  struct SpaceCase {
    const char* what;
    uint32_t runStart;
    uint32_t runBytes;  // 0: an empty run
    uint32_t address;
    uint32_t count;
    bool given;
  };
  // The run holds 4096 bytes: 4000 + 96 fits and 4000 + 97 does not. 0xFFFFFFF0 + 16 wraps to 0,
  // which still counts as continuing.
  const SpaceCase cases[] = {
      {"continues and fits", 0x100, 10, 0x10A, 20, true},
      {"fills the run exactly", 0x100, 4000, 0x100 + 4000, 96, true},
      {"one byte too many", 0x100, 4000, 0x100 + 4000, 97, false},
      {"a gap before the bytes", 0x100, 10, 0x10B, 1, false},
      {"an empty run starts where appendToRun says", 0, 0, 0, 4, false},
      {"continues across the top of the address space", 0xFFFFFFF0, 16, 0, 8, true},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    resetImage();
    if (c.runBytes != 0) {
      ASSERT_TRUE(appendToRun(c.runStart, Bytes(c.runBytes, 0x5A)));
    }
    uint8_t* space = runSpaceFor(c.address, c.count);
    ASSERT_EQ(space != nullptr, c.given);
    if (!c.given) continue;
    EXPECT_EQ(space, RunBuffer.data() + c.runBytes);
    std::fill(space, space + c.count, 0xA5);
    // Bytes written into the space join the run only through growRun, which adds to the length and
    // leaves the start address alone.
    growRun(c.count);
    EXPECT_EQ(runAddress, c.runStart);
    EXPECT_EQ(runLength, c.runBytes + c.count);
  }
}

}  // namespace
