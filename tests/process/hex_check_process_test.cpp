// brinehost --check: the real executable reads hex files with no board and no driver
// library (none can be found on its library path here, and none is needed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/hex_records.h"
#include "tests/support/temp_folder.h"

namespace {

using hex_records::Bytes;
using hex_records::intel;
using hex_records::srec;

// What one run leaves behind. Both streams are kept apart because the tests compare each with its
// exact text, and a report on the wrong stream must fail.
struct Checked {
  int status;
  std::string output;
  std::string errors;
};

// Runs `brinehost --check` with `words` appended and waits for it. The child starts inside
// `folder`, so a case gives a bare file name and the expected messages hold that name without a
// temporary path.
Checked check(const fake::TempFolder& folder, std::vector<std::string> words) {
  child::Options options;
  options.program = BRINEHOST_EXE;
  options.arguments = {"brinehost", "--check"};
  options.arguments.insert(options.arguments.end(), words.begin(), words.end());
  // The C locale keeps the system's own error text in English, which the missing file's "No such
  // file or directory" relies on.
  options.environment = {{"LD_LIBRARY_PATH", "/nonexistent"}, {"LC_ALL", "C"}};
  options.workingDirectory = folder.path().string();
  options.separateErrors = true;
  child::ChildProcess process(options);
  std::optional<int> status = process.waitForExit(std::chrono::seconds(20));
  // -1 stands for a run that gave no exit status within the 20 seconds. No case expects it, so
  // such a run fails the status comparison instead of passing as a result.
  return {status.value_or(-1), process.output(), process.errors()};
}

// Gives the bytes 1, 2, 3 and so on: `counting(16)` is 0x01 to 0x10. The cast wraps, so the 256th
// byte would be 0.
Bytes counting(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

// One file that must pass, with the complete report expected for it. `text` is written as
// blink.hex, the name with which each report begins.
struct CleanCase {
  const char* what;
  std::string text;
  // Empty, or the one BASE word. Without it the window starts at 0x9D000000.
  std::vector<std::string> base;
  // Compared as a whole, so its counts must agree with each other. In the first case a full page
  // counts as 65 packets, not 4096 / 64 = 64, while the 4-byte run and the end block take one
  // each: 4 * 65 + 1 + 1 = 262. In the second, bytes and addresses differ because two bytes are
  // written twice: 16 + 2 + 3 = 21 bytes at 16 + 3 = 19 addresses.
  const char* report;
};

// Data in the window and outside it: the ranges in address order, overlaps merged, the
// pages that the data touches, and the blocks in the order in which a download sends them.
const std::vector<CleanCase> CLEAN_CASES = {
    {"Intel HEX at the default base",
     intel(4, 0, {0x9D, 0x00}) + intel(0, 0, counting(16)) + intel(0, 0x2000, {1, 2}) +
         intel(0, 0x3FFF, {3, 4}) + intel(4, 0, {0xBF, 0xC0}) + intel(0, 0, {5, 6, 7, 8}) +
         ":00000001FF\n",
     {},
     "blink.hex: 24 data bytes at 24 addresses in 4 ranges\n"
     "  0x9D000000-0x9D00000F  16 bytes\n"
     "  0x9D002000-0x9D002001  2 bytes\n"
     "  0x9D003FFF-0x9D004000  2 bytes\n"
     "  0xBFC00000-0xBFC00003  4 bytes\n"
     "window 0x9D000000-0x9D0FFFFF: 4 of 256 pages filled: 0, 2-4\n"
     "a download sends 6 blocks, 16388 data bytes in 262 packets of 64 bytes:\n"
     "  0xBFC00000-0xBFC00003  4 bytes in 1 block: run outside the window\n"
     "  0x9D000000-0x9D000FFF  4096 bytes in 1 block: page 0 of the window\n"
     "  0x9D002000-0x9D004FFF  12288 bytes in 3 blocks: pages 2-4 of the window\n"
     "  0x00000000             the end block (address 0, length 0)\n"},
    {"S-records at base 0, which sends no end block",
     "S00600004844521B\n" + srec('3', 0, counting(16)) + srec('1', 8, {9, 9}) +
         srec('2', 0x200000, {1, 2, 3}) + "S9030000FC\n",
     {"0"},
     "blink.hex: 21 data bytes at 19 addresses in 2 ranges\n"
     "  0x00000000-0x0000000F  16 bytes\n"
     "  0x00200000-0x00200002  3 bytes\n"
     "window 0x00000000-0x000FFFFF: 1 of 256 pages filled: 0\n"
     "a download sends 2 blocks, 4099 data bytes in 66 packets of 64 bytes:\n"
     "  0x00200000-0x00200002  3 bytes in 1 block: run outside the window\n"
     "  0x00000000-0x00000FFF  4096 bytes in 1 block: page 0 of the window\n"},
    {"no data, a base in hexadecimal",
     ":00000001FF\n",
     {"0x80000000"},
     "blink.hex: 0 data bytes at 0 addresses in 0 ranges\n"
     "window 0x80000000-0x800FFFFF: 0 of 256 pages filled\n"
     "a download sends 1 block, 0 data bytes in 1 packet of 64 bytes:\n"
     "  0x00000000             the end block (address 0, length 0)\n"},
};

TEST(HexCheck, ACleanFileIsReportedAndEndsWithZero) {
  for (const CleanCase& c : CLEAN_CASES) {
    SCOPED_TRACE(c.what);
    fake::TempFolder folder;
    folder.write("blink.hex", c.text);
    std::vector<std::string> words = {"blink.hex"};
    words.insert(words.end(), c.base.begin(), c.base.end());
    Checked checked = check(folder, words);
    EXPECT_EQ(checked.status, 0) << checked.errors;
    EXPECT_EQ(checked.output, c.report);
    EXPECT_EQ(checked.errors, "");
  }
}

// A file with several bad lines and what both streams must then hold: the errors on one, the
// shortened report on the other.
struct FaultyCase {
  const char* what;
  std::string text;
  // Each line begins with file:line:column, counted from 1. In `:0400100001020304DD` the colon and
  // 16 digits fill columns 1 to 17, so the checksum is at 18; the bytes add up to 0x1E, whose
  // two's complement is the expected E2.
  const char* errors;
  // Good records after the first bad line add nothing here, such as the one at 0x20. In the
  // S-record case the bad line's address 1 directly follows the byte at 0, and no block is
  // expected.
  const char* report;
};

// Every bad line, each in the compiler's form; the report tells what a download would
// still send: the runs outside the window before the first.
const std::vector<FaultyCase> FAULTY_CASES = {
    {"Intel HEX",
     intel(4, 0, {0xBF, 0xC0}) + intel(0, 0, {1, 2}) + intel(0, 0x10, {3}) +
         ":0400100001020304DD\n# a comment\n:04002000010G0304D1\n:0600300001020304\n"
         ":0100000100FE\n:02000004FFFFFC\n:00000006FA\n" +
         intel(0, 0x20, {4}),
     "bad.hex:4:18: error: bad checksum DD, expected E2\n"
     "bad.hex:5:1: error: a line starts with ':' or 'S', not with '#'\n"
     "bad.hex:6:13: error: 'G' in the data is no hex digit\n"
     "bad.hex:7:18: error: short record: the line ends in the data\n"
     "bad.hex:8:2: error: byte count 01, but a record of type 01 has 00\n"
     "bad.hex:9:10: error: the extended linear address FFFF is not allowed\n"
     "bad.hex:10:8: error: record type 06 is not one of 00 to 05\n",
     "bad.hex: 7 bad lines: a download stops at the first, line 4, and sends no page of the "
     "window and no end block\n"
     "before it stops, a download sends 2 blocks, 3 data bytes in 2 packets of 64 bytes:\n"
     "  0xBFC00000-0xBFC00001  2 bytes in 1 block: run outside the window\n"
     // The bad record itself breaks the run before it, which goes out.
     "  0xBFC00010-0xBFC00010  1 byte in 1 block: run outside the window\n"},
    {"S-records",
     "S00600004844521B\n" + srec('1', 0, {1}) + "S1040001FFFC\ns1040000FFFC\nS1020000FD\n" +
         "S305FFFFFFFF01FA\nS2080000100102\nS1050000zz00\n" + srec('3', 0x10, {2}),
     "bad.hex:3:11: error: bad checksum FC, expected FB\n"
     "bad.hex:4:1: error: a line starts with ':' or 'S', not with 's'\n"
     "bad.hex:5:3: error: byte count 02 is below 03, the least of an S1 record\n"
     "bad.hex:6:5: error: the address FFFFFFFF is not allowed\n"
     "bad.hex:7:15: error: short record: the line ends in the data\n"
     "bad.hex:8:9: error: 'z' in the data is no hex digit\n",
     "bad.hex: 6 bad lines: a download stops at the first, line 3, and sends no page of the "
     "window and no end block\n"
     "before it stops, a download sends 0 blocks, 0 data bytes in 0 packets of 64 bytes\n"},
};

// The check must read on past the first bad line, although a download would stop there. No base is
// given, so the 0xBFC00000 data lies outside the default window.
TEST(HexCheck, EveryBadLineIsListedAndTheCheckEndsWithOne) {
  for (const FaultyCase& c : FAULTY_CASES) {
    SCOPED_TRACE(c.what);
    fake::TempFolder folder;
    folder.write("bad.hex", c.text);
    Checked checked = check(folder, {"bad.hex"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.errors, c.errors);
    EXPECT_EQ(checked.output, c.report);
  }
}

// These runs fail before any report exists, so standard output must stay empty and even the usage
// text belongs on standard error.
TEST(HexCheck, WrongWordsAndFilesThatCannotBeReadEndWithOne) {
  struct WordsCase {
    std::vector<std::string> words;
    const char* errors;
  };
  // The two bad bases are a number of 33 bits and a negative one, which a plain `strtoul` would
  // accept by wrapping. The last row names the working folder itself, which exists but is no
  // regular file.
  const std::vector<WordsCase> cases = {
      {{}, "usage: brinehost --check FILE [BASE]\n"},
      {{"a.hex", "0", "more"}, "usage: brinehost --check FILE [BASE]\n"},
      {{"a.hex", "0x1FFFFFFFF"},
       "brinehost: --check: the image base 0x1FFFFFFFF is no 32-bit address, such as "
       "0x9D000000\nusage: brinehost --check FILE [BASE]\n"},
      {{"a.hex", "-1"},
       "brinehost: --check: the image base -1 is no 32-bit address, such as "
       "0x9D000000\nusage: brinehost --check FILE [BASE]\n"},
      {{"missing.hex"}, "missing.hex: error: cannot be opened: No such file or directory\n"},
      {{"."}, ".: error: cannot be opened: it is no regular file\n"},
  };
  fake::TempFolder folder;
  // A valid file, so the rows that name it can fail only for their other words. missing.hex is
  // deliberately never written.
  folder.write("a.hex", ":00000001FF\n");
  for (const WordsCase& c : cases) {
    // The first row has no words, and `c.words[0]` on an empty vector would be undefined.
    SCOPED_TRACE(c.words.empty() ? "no words" : c.words[0]);
    Checked checked = check(folder, c.words);
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.errors, c.errors);
    EXPECT_EQ(checked.output, "");
  }
}

}  // namespace
