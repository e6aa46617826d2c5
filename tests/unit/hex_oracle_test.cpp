// srec_cat makes hex files of random data and, from the same files, the binary image
// that they describe; what the job sends must give that image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "download/download_job.h"
#include "download/image_staging.h"
#include "tests/support/child_process.h"
#include "tests/unit/download_fixture.h"

namespace {

namespace fs = std::filesystem;

// The end is not part of the range: {0x80000, 0x80001} is one byte.
struct Span {
  uint32_t begin;
  uint32_t end;
};

// The compared stretch holds all the data ranges and the gaps between them, so a byte sent to a
// wrong place in a gap is noticed as well.
struct OracleCase {
  const char* name;
  std::vector<std::string> format;  // srec_cat output format words
  uint32_t base;
  std::vector<Span> data;  // ranges of random data
  Span compared;           // the stretch of memory compared, below 2^32
};

constexpr uint32_t MIB = 0x100000;

// Several ranges straddle the base or the address 1 MiB above it. With base 0x20000, 0x1FFF0 to
// 0x20010 crosses the first and 0x11FFF0 to 0x120040 the second.
const std::vector<OracleCase> ORACLE_CASES = {
    {"intel16-full-window",
     {"-intel", "-obs=16"},
     0x20000,
     {{0x20000, 0x20000 + MIB}},
     {0, 0x20000 + 2 * MIB}},
    {"intel32-sparse-outside",
     {"-intel", "-obs=32"},
     0x20000,
     {{0x100, 0x900},
      {0x1FFF0, 0x20010},
      {0x23456, 0x24000},
      {0x80000, 0x80001},
      {0x11FFF0, 0x120040},
      {0x300000, 0x301234}},
     {0, 0x310000}},
    {"intel-segments",
     {"-intel", "-address-length=3", "-obs=16"},
     0x10000,
     {{0x0, 0x400}, {0x12345, 0x1A000}, {0xF0000, 0xFFFFF}},
     {0, MIB}},
    {"s1-sparse",
     {"-motorola", "-address-length=2"},
     0x4000,
     {{0x0, 0x1000}, {0x3FF0, 0x4100}, {0x8000, 0x8003}, {0xF000, 0x10000}},
     {0, 0x10000}},
    {"s2-across-the-window",
     {"-motorola", "-address-length=3"},
     0x80000,
     {{0x7F000, 0x81000}, {0x17FF00, 0x180100}, {0x200000, 0x200200}},
     {0x70000, 0x210000}},
    {"s3-high",
     {"-motorola", "-address-length=4", "-obs=32"},
     0x9D000000,
     {{0x9CFFFF00, 0x9D000100},
      {0x9D010000, 0x9D0A0000},
      {0x9D0FFFF8, 0x9D100008},
      {0x9D200000, 0x9D200300}},
     {0x9CFF0000, 0x9D210000}},
};

std::string hexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// as well.
void runSrecCat(const std::vector<std::string>& words) {
  child::Options options;
  options.program = SREC_CAT;
  options.arguments = {"srec_cat"};
  options.arguments.insert(options.arguments.end(), words.begin(), words.end());
  child::Result result = child::run(options, std::chrono::seconds(60));
  ASSERT_TRUE(result.status.has_value());
  ASSERT_EQ(*result.status, 0) << result.output;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HexOracle : public download_test::BoardFixture {};

TEST_F(HexOracle, JobSendsWhatSrecCatReads) {
  fs::path folder = fs::temp_directory_path() / ("bh-oracle-" + std::to_string(getpid()));
  fs::create_directories(folder);
  for (const OracleCase& c : ORACLE_CASES) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once for the whole test; calling it again starts each case afresh, so that
    // the blocks of one are not counted for the next.
    SetUp();
    fs::path hexFile = folder / (std::string(c.name) + ".hex");
    fs::path binFile = folder / (std::string(c.name) + ".bin");
    std::vector<std::string> make;
    // The data is random and differs from run to run, so the expected image has to be made from
    // this hex file and not generated a second time.
    for (const Span& span : c.data) {
      make.insert(make.end(), {"-generate", hexText(span.begin), hexText(span.end), "-random"});
    }
    make.insert(make.end(), {"-o", hexFile.string()});
    make.insert(make.end(), c.format.begin(), c.format.end());
    ASSERT_NO_FATAL_FAILURE(runSrecCat(make));
    uint32_t length = c.compared.end - c.compared.begin;
    // Gaps are filled with 0xFF and everything is moved down, so that the image starts at byte 0:
    // with a stretch from 0x70000, address 0x7F000 lands at 0xF000. Without the move the file
    // would begin with the bytes below the stretch.
    ASSERT_NO_FATAL_FAILURE(
        runSrecCat({hexFile.string(), c.format[0] == "-intel" ? "-intel" : "-motorola", "-fill",
                    "0xFF", hexText(c.compared.begin), hexText(c.compared.end), "-offset",
                    "-" + hexText(c.compared.begin), "-o", binFile.string(), "-binary"}));
    std::string expected = readAll(binFile);
    ASSERT_EQ(expected.size(), length);

    imageBase = c.base;
    ASSERT_EQ(downloadJob(hexFile.string().c_str()), 0);
    std::vector<blocks::Block> sent = sentBlocks();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().address, 0u) << "the empty block comes last";
    EXPECT_EQ(sent.back().length, 0u);
    // The same value as srec_cat's fill, so places that no block reaches agree with the gaps.
    std::string received(length, '\xFF');
    for (const blocks::Block& block : sent) {
      for (uint32_t k = 0; k < block.length; ++k) {
        // An address below the stretch wraps round to a large number, so the one test against
        // length drops bytes on both sides: 0x6FFFF less 0x70000 is 0xFFFFFFFF.
        uint32_t offset = block.address + k - c.compared.begin;
        if (offset < length) received[offset] = static_cast<char>(block.data[k]);
      }
    }
    // Looking for the first difference lets a failure name one address instead of printing two
    // images of a megabyte or more.
    size_t firstDifference = 0;
    while (firstDifference < length && received[firstDifference] == expected[firstDifference]) {
      ++firstDifference;
    }
    EXPECT_EQ(firstDifference, length)
        << "first difference at "
        << hexText(c.compared.begin + static_cast<uint32_t>(firstDifference));
  }
  fs::remove_all(folder);
}

}  // namespace
