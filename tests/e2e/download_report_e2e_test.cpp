// What a download tells on standard error: the line of a download that failed, whatever
// standard error is, and the progress line of a lasting one, on a terminal only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>

#include "tests/e2e/host_harness.h"
#include "tests/support/hex_records.h"
#include "tests/support/pseudo_terminal.h"

namespace {

using board_requests::downloadRequest;
using board_requests::request;
using hex_records::intel;
using std::chrono::seconds;

using e2e::BASE;

// A run outside the window, then a record that breaks it (so that its block goes out)
// and proves bad: the board got that block, and the job has stopped once it arrived.
const std::string BAD_PROGRAM = intel(4, 0, {0xBF, 0xC0}) + intel(0, 0, {1, 2}) + ":0100100033BD\n";

struct FailedCase {
  const char* what;
  const char* file;  // what the board names; bad.hex holds BAD_PROGRAM, missing.hex is not there
  const char* verbose;
  const char* errors;  // standard error, a file
  const char* output;  // standard output, as it has always been
};

const std::vector<FailedCase> FAILED_CASES = {
    {"a bad line", "bad.hex", "",
     "bad.hex:3:12: error: bad checksum BD, expected BC; download stopped: the board got 1 "
     "block (2 bytes) and no end block\n",
     ""},
    {"a bad line, silenced", "bad.hex", "0", "", ""},
    {"a missing file", "missing.hex", "",
     "missing.hex: error: cannot be opened: No such file or directory; download not started: "
     "the board got nothing\n",
     "The hex file (missing.hex) cannot be opened.\n"},
    {"a missing file, silenced", "missing.hex", "0", "",
     "The hex file (missing.hex) cannot be opened.\n"},
};

class DownloadReport : public e2e::HostTest {};

TEST_F(DownloadReport, AFailedDownloadSaysSoWhenStandardErrorIsAFile) {
  for (const FailedCase& c : FAILED_CASES) {
    SCOPED_TRACE(c.what);
    writeFile("bad.hex", BAD_PROGRAM);
    writeFile("good.hex", intel(0, 0, {9}));
    std::string errorFile = (workDir() / c.what).string();
    errorFile += ".err";
    int errorDescriptor = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(errorDescriptor, 0);
    e2e::HostOptions options;
    options.words = {"blink.hex"};
    options.errorDescriptor = errorDescriptor;
    options.environment = {{"BRINEHOST_VERBOSE", c.verbose}};
    startHost(options);
    close(errorDescriptor);
    expectServed();
    send(downloadRequest(BASE, c.file));
    if (std::string(c.file) == "bad.hex") {
      std::optional<vboard::Block> block = vboard::receiveBlock(board(), seconds(10));
      ASSERT_TRUE(block) << output();
      EXPECT_EQ(block->address, 0xBFC00000u);
    } else {
      ASSERT_TRUE(waitForOutput(c.output)) << output();
    }
    // The jobs run one after the other: once the next one has sent its image, the failed
    // one has told all that it tells.
    send(downloadRequest(BASE, "good.hex"));
    ASSERT_TRUE(vboard::receiveDownload(board(), seconds(10))) << output();
    endRun();
    std::ifstream told(errorFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(told), {}), c.errors);
    EXPECT_EQ(output(), c.output);
  }
}

// A mebibyte on a board paced as a full-speed bus lasts about 0.9 s.
class SlowDownload : public e2e::HostTest {
 protected:
  void startDownload(const e2e::HostOptions& options) {
    writeFile("big.hex", hex_records::s3Lines(BASE, hex_records::randomBytes(0x100000, 7)));
    board().setPace(vboard::Pace::FullSpeed);
    startHost(options);
    expectServed();
    send(downloadRequest(BASE, "big.hex"));
  }
};

TEST_F(SlowDownload, ATerminalShowsItsProgressAndTheLineIsErasedAtTheEnd) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.slave, 0);
  e2e::HostOptions options;
  options.words = {"blink.hex"};
  options.errorDescriptor = terminal.slave;
  startDownload(options);
  const std::string progress = "downloading big.hex: ";
  std::string shown = readTerminalUntil(terminal.master, progress, seconds(10));
  ASSERT_NE(shown.find(progress), std::string::npos) << shown;
  ASSERT_TRUE(vboard::receiveDownload(board(), seconds(20))) << output();
  endRun();
  ASSERT_EQ(write(terminal.slave, "|", 1), 1);
  shown += readTerminalUntil(terminal.master, "|", seconds(5));
  // Every showing is one line of figures in place of the last, the last one erased.
  size_t last = shown.rfind(progress);
  size_t lineEnd = shown.find('\r', last);
  ASSERT_NE(lineEnd, std::string::npos) << shown;
  std::string line = shown.substr(last, lineEnd - last);
  EXPECT_TRUE(std::regex_match(
      line, std::regex("downloading big\\.hex: [0-9]+ of [0-9]+ KiB read, [0-9]+ KiB sent, "
                       "[0-9]+ KiB/s")))
      << line;
  // Appended in place: GCC 12 reports a false overlap in chains that begin with a literal.
  std::string erased(1, '\r');
  erased.append(line.size(), ' ');
  erased += "\r|";
  EXPECT_EQ(shown.substr(lineEnd), erased) << shown;
  EXPECT_EQ(output(), "");
}

TEST_F(SlowDownload, APipeGetsNoProgressLine) {
  e2e::HostOptions options;
  options.words = {"blink.hex"};
  options.separateErrors = true;
  options.environment = {{"BRINEHOST_VERBOSE", "1"}};
  startDownload(options);
  ASSERT_TRUE(vboard::receiveDownload(board(), seconds(20))) << output();
  ASSERT_TRUE(waitForErrors("blocks sent, ")) << errors();
  endRun();
  std::smatch took;
  std::string told = errors();
  ASSERT_TRUE(std::regex_search(told, took, std::regex("blocks sent, ([0-9.]+) s"))) << told;
  EXPECT_GT(std::stod(took[1].str()), 0.5) << "long enough for a terminal's progress line";
  EXPECT_EQ(told.find("downloading"), std::string::npos) << told;
}

}  // namespace
