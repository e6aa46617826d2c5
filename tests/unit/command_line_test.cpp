#include "startup/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/shared_state.h"
#include "link/pipes.h"

namespace {

struct CommandLineCase {
  const char* what;
  std::vector<const char*> words;
  int firstArgument;  // -1: the program ends with status -1
  uint8_t devMode;
  std::string hexBaseName;
  std::vector<std::string> arguments;  // the four fields, as the board reads them
};

template <size_t N>
std::string text(const std::array<uint8_t, N>& f) {
  return {f.begin(), f.end()};
}
template <size_t N>
std::string padded(const std::string& s) {
  std::string out = s.substr(0, N);
  out.resize(N, '\0');
  return out;
}

const std::string LONG_ARGUMENT = "abcdefghijklmnopqrstuvwxy";  // 25 characters
const std::string NAME_63(63, 'n');
const std::string NAME_64(64, 'n');
const std::string HEX_63 = NAME_63 + ".hex";
const std::string HEX_64 = NAME_64 + ".hex";

const std::vector<CommandLineCase> CASES = {
    {"own name with path and extension",
     {"C:\\tools\\brinehost.exe", "blink.hex", "a", "b"},
     2,
     0,
     "blink",
     {"a", "b", "", ""}},
    {"own name alone prints usage", {"brinehost"}, -1, 0, "", {}},
    {"own name and -dev alone", {"brinehost.exe", "-dev"}, -1, 0, "", {}},
    {"own-name start with -dev",
     {"/usr/bin/brinehost", "-dev", "prog.hex", "x", "y"},
     3,
     1,
     "prog",
     {"x", "y", "", ""}},
    {"-dev only counts in first place",
     {"brinehost", "prog.hex", "-dev"},
     2,
     0,
     "prog",
     {"-dev", "", "", ""}},
    {"-DEV is an ordinary word", {"brinehost", "-DEV"}, 2, 0, "-DEV", {"", "", "", ""}},
    {"name test is case-sensitive",
     {"BRINEHOST.EXE", "blink.hex"},
     1,
     0,
     "BRINEHOST",
     {"blink.hex", "", "", ""}},
    {"hex-name start with -dev", {"blink.exe", "-dev", "x"}, 2, 1, "blink", {"x", "", "", ""}},
    {"hex-name start keeps the path",
     {"/home/ann/work/blinky", "a"},
     1,
     0,
     "/home/ann/work/blinky",
     {"a", "", "", ""}},
    {"hex-name start with nothing after it", {"blink"}, 1, 0, "blink", {"", "", "", ""}},
    {"extension longer than three letters stays",
     {"blink.long"},
     1,
     0,
     "blink.long",
     {"", "", "", ""}},
    {"earlier dot in the own name stays", {"my.blink"}, 1, 0, "my.blink", {"", "", "", ""}},
    {"first dot of the last four cuts", {"my.b.c"}, 1, 0, "my", {"", "", "", ""}},
    {"short own name is a hex-name start", {"b.x"}, 1, 0, "b", {"", "", "", ""}},
    {"hex word cut at its first dot", {"brinehost", "..\\out\\blink.hex"}, 2, 0, "", {}},
    {"brinehost as a suffix", {"mybrinehost", "p.hex"}, 2, 0, "p", {"", "", "", ""}},
    {"long first argument fills arg1",
     {"brinehost", "p.hex", LONG_ARGUMENT.c_str(), "next"},
     2,
     0,
     "p",
     {LONG_ARGUMENT, "next", "", ""}},
    {"ten-character arguments have no terminator",
     {"brinehost", "p", "a", "0123456789", "0123456789X", "0123456789"},
     2,
     0,
     "p",
     {"a", "0123456789", "0123456789", "0123456789"}},
    {"fifth argument is dropped",
     {"brinehost", "p", "1", "2", "3", "4", "5"},
     2,
     0,
     "p",
     {"1", "2", "3", "4"}},
    {"twelve-character name fills programName",
     {"brinehost", "abcdefghijkl.hex"},
     2,
     0,
     "abcdefghijkl",
     {"", "", "", ""}},
    {"63-character hex base name fits",
     {"brinehost", HEX_63.c_str()},
     2,
     0,
     NAME_63,
     {"", "", "", ""}},
    {"64-character hex base name is refused", {"brinehost", HEX_64.c_str()}, -1, 0, "", {}},
    {"64-character own name is refused", {NAME_64.c_str()}, -1, 0, "", {}},
};

TEST(CommandLine, TableOfStarts) {
  for (const CommandLineCase& c : CASES) {
    SCOPED_TRACE(c.what);
    devMode = 0;
    hexBaseName.fill('\0');
    int wordCount = static_cast<int>(c.words.size());
    int first = parseCommandLine(wordCount, c.words.data());
    ASSERT_EQ(first, c.firstArgument);
    if (first < 0) continue;
    EXPECT_EQ(devMode, c.devMode);
    EXPECT_EQ(std::string(hexBaseName.data()), c.hexBaseName);
    buildArgBlock(wordCount, c.words.data(), first);
    EXPECT_EQ(argBlock.pendingFlag, 0);
    EXPECT_EQ(text(argBlock.programName), padded<12>(c.hexBaseName));
    if (c.arguments.empty()) continue;
    EXPECT_EQ(text(argBlock.arg1), padded<21>(c.arguments[0]));
    EXPECT_EQ(text(argBlock.arg2), padded<10>(c.arguments[1]));
    EXPECT_EQ(text(argBlock.arg3), padded<10>(c.arguments[2]));
    EXPECT_EQ(text(argBlock.arg4), padded<10>(c.arguments[3]));
  }
}

TEST(CommandLine, ArgBlockWireLayout) {
  const char* words[] = {"brinehost", "blink.hex", "abcdefghijklmnopqrstuvwxy", "b"};
  ASSERT_EQ(parseCommandLine(4, words), 2);
  buildArgBlock(4, words, 2);
  argBlock.pendingFlag = 1;
  auto wire = encodeArgBlock(argBlock);
  std::string expected;
  expected += '\x01';
  expected += std::string("blink\0\0\0\0\0\0\0", 12);
  expected += "abcdefghijklmnopqrstu";  // 21 bytes, no terminator: arg2 starts next
  expected += std::string("b\0\0\0\0\0\0\0\0\0", 10);
  expected += std::string(20, '\0');
  EXPECT_EQ(std::string(wire.begin(), wire.end()), expected);
}

}  // namespace
