// What brinehost tells a person on standard error: the narrative that BRINEHOST_VERBOSE
// asks for, the hint of a bad hex line, and the status line of the wait for a board.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "common/wire.h"
#include "tests/e2e/host_harness.h"
#include "tests/e2e/refused_port.h"
#include "tests/support/pseudo_terminal.h"

namespace {

using board_requests::downloadRequest;
using board_requests::request;
using std::chrono::seconds;

using e2e::BASE;

// Sixteen bytes, then a record whose checksum is wrong at line 3.
constexpr const char* BAD_PROGRAM =
    ":020000049D005D\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\n"
    ":0400100001020304DD\n"
    ":00000001FF\n";
// In the form of a compiler's error, so that an editor or a CI job marks the line.
constexpr const char* HINT =
    "blink.hex:3:18: error: bad checksum DD, expected E2; download stopped: the board got 0 "
    "blocks (0 bytes) and no end block";

// The lines of a text, each download's time made "T".
std::vector<std::string> linesOf(const std::string& text) {
  std::string timeless = std::regex_replace(text, std::regex("[0-9]+\\.[0-9]{3} s"), "T s");
  std::vector<std::string> lines;
  std::istringstream in(timeless);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct NarrationCase {
  const char* setting;  // nullptr: unset
  bool problems;        // the line of a bad hex line, whatever standard error is
  bool events;
  bool requests;
};

class Narration : public e2e::HostTest {
 protected:
  // A status query and a download that stops at a bad line. A download sends the board
  // nothing by which its end could be seen: where the hint is shown, it is waited for.
  void playExchange(const std::function<bool(const std::string&)>& waitForHint) {
    writeFile("blink.hex", BAD_PROGRAM);
    ASSERT_TRUE(board().waitForPendingRead(1)) << output();
    send(request(REQ_STATUS));
    EXPECT_EQ(reply(ARG_BLOCK_SIZE).size(), ARG_BLOCK_SIZE);
    send(downloadRequest(BASE, "blink.hex"));
    if (waitForHint) {
      ASSERT_TRUE(waitForHint(HINT)) << errors();
    }
    ASSERT_TRUE(board().waitForPendingRead(1));
    EXPECT_EQ(board().unreadBytes(2), 0u) << "nothing of the window before the bad line";
  }
};

TEST_F(Narration, VerboseTellsEachEventAndRequestAndTheDefaultTellsTheProblemAlone) {
  const std::vector<NarrationCase> cases = {{nullptr, true, false, false},
                                            {"0", false, false, false},
                                            {"1", true, true, false},
                                            {"2", true, true, true}};
  for (const NarrationCase& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
    e2e::HostOptions options;
    options.words = {"blink.hex"};
    options.separateErrors = true;
    if (c.setting != nullptr) options.environment = {{"BRINEHOST_VERBOSE", c.setting}};
    startHost(options);
    playExchange(c.problems ? [this](const std::string& text) { return waitForErrors(text); }
                            : std::function<bool(const std::string&)>{});
    send(request(REQ_END));
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_EQ(output(), "") << "standard output is the board's alone";

    std::vector<std::string> expected;
    auto event = [&](const std::string& line) {
      if (c.events) expected.push_back("brinehost: " + line);
    };
    auto served = [&](const std::string& line) {
      if (c.requests) expected.push_back("brinehost: request " + line);
    };
    event(std::string("driver library loaded: ") + USBIP_DRIVER_DIR + "/libmpusbapi.so");
    event("board found: instance 0, serial VB0001, busid 1-1 on 127.0.0.1:" +
          std::to_string(server().port()));
    served("REQ_STATUS: reply of 64 bytes");
    served("REQ_DOWNLOAD: no reply");
    // Twenty: the bad record's four bytes are read before its checksum proves it bad.
    event("download of blink.hex: image base 0x9D000000, 20 data bytes, 0 blocks sent, T s");
    if (c.problems) expected.push_back(HINT);
    served("REQ_END");
    event("pass ended: the board sent REQ_END; the run is over");
    // A job tells of its download from its own thread, before or after the request loop
    // tells of the request that started it: those two lines are compared apart.
    const std::string started = "brinehost: request REQ_DOWNLOAD: no reply";
    auto withoutStarts = [&](std::vector<std::string> lines) {
      lines.erase(std::remove(lines.begin(), lines.end(), started), lines.end());
      return lines;
    };
    std::vector<std::string> told = linesOf(errors());
    EXPECT_EQ(withoutStarts(told), withoutStarts(expected)) << errors();
    EXPECT_EQ(std::count(told.begin(), told.end(), started), c.requests ? 1 : 0);
  }
}

// With -dev: a changed hex file owes a download again, and a lost pass says what follows.
TEST_F(Narration, DevModeTellsOfTheChangedFileAndTheLostPass) {
  // One byte in the window of base 0x80000000: its page and the end block.
  writeFile("blink.hex", ":0200000480007A\n:010000005AA5\n:00000001FF\n");
  e2e::HostOptions options;
  options.words = {"-dev", "blink.hex"};
  options.separateErrors = true;
  options.environment = {{"BRINEHOST_VERBOSE", "1"}};
  startHost(options);
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  send(downloadRequest(0x80000000, "blink.hex"));
  ASSERT_TRUE(vboard::receiveDownload(board())) << errors();
  ASSERT_TRUE(waitForErrors("download of blink.hex")) << errors();
  auto path = workDir() / "blink.hex";
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + seconds(10));
  send(request(REQ_STATUS));
  EXPECT_EQ(reply(ARG_BLOCK_SIZE).at(0), 1) << "owed again";
  EXPECT_TRUE(waitForErrors("brinehost: blink.hex has changed: a download is owed again\n"))
      << errors();
  unsigned imports = board().importCount();
  ASSERT_TRUE(board().failPendingRead(1));
  ASSERT_TRUE(board().waitForPendingRead(1));
  ASSERT_TRUE(board().failPendingRead(1));
  ASSERT_TRUE(board().waitForImports(imports + 2)) << errors();
  EXPECT_TRUE(
      waitForErrors("brinehost: pass ended: the board left the bus (a reset or an unplug); "
                    "searching again\nbrinehost: board found: instance 0, serial VB0001, busid "
                    "1-1 on 127.0.0.1:" +
                    std::to_string(server().port()) + "\n"))
      << errors();
  ASSERT_TRUE(board().waitForPendingRead(1));
  send(request(REQ_END));
  EXPECT_EQ(waitForExit(), 0);
}

// A person at a terminal learns of a bad hex line without asking; BRINEHOST_VERBOSE=0
// keeps the terminal quiet.
TEST_F(Narration, BadHexLineIsHintedOnATerminal) {
  for (const char* setting : {"", "0"}) {
    SCOPED_TRACE(setting);
    PseudoTerminal terminal;
    ASSERT_GE(terminal.slave, 0);
    e2e::HostOptions options;
    options.words = {"blink.hex"};
    options.errorDescriptor = terminal.slave;
    options.environment = {{"BRINEHOST_VERBOSE", setting}};
    startHost(options);
    bool hinted = std::string(setting).empty();
    std::string shown;
    playExchange(hinted ? [&](const std::string& text) {
      shown = readTerminalUntil(terminal.master, text + "\r\n", seconds(5));
      return shown.find(text) != std::string::npos;
    }
                        : std::function<bool(const std::string&)>{});
    send(request(REQ_END));
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_EQ(output(), "");
    // Whatever the host showed comes before this mark.
    ASSERT_EQ(write(terminal.slave, "|", 1), 1);
    shown += readTerminalUntil(terminal.master, "|", seconds(5));
    EXPECT_EQ(shown, hinted ? std::string(HINT) + "\r\n|" : "|");
  }
}

// What erases a status line of that length: as many blanks between two carriage returns.
std::string erasure(size_t length) {
  std::string erase(length + 2, ' ');
  erase.front() = '\r';
  erase.back() = '\r';
  return erase;
}

class WaitForBoard : public e2e::HostTest {
 protected:
  std::vector<vboard::DeviceIdentity> deviceList() override { return {}; }
  void expectStatusLine(const std::string& setting);
};

// After a second without a board a terminal shows what the host waits for, updated in
// place; it is erased when the board is found and never reaches standard output.
void WaitForBoard::expectStatusLine(const std::string& setting) {
  bool verbose = !setting.empty();
  PseudoTerminal terminal;
  ASSERT_GE(terminal.slave, 0);
  e2e::HostOptions options;
  options.words = {"blink.hex"};
  options.errorDescriptor = terminal.slave;
  options.environment = {{"BRINEHOST_VERBOSE", setting}};
  auto start = std::chrono::steady_clock::now();
  startHost(options);
  std::string port = std::to_string(server().port());
  std::string status =
      "waiting for a board ffe0:3b5c through the USB/IP driver at 127.0.0.1:" + port + " ... ";
  std::string shown = readTerminalUntil(terminal.master, status + "2 s", seconds(10));
  ASSERT_NE(shown.find(status + "2 s"), std::string::npos) << shown;
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(2));
  size_t first = shown.find(status);
  // The first line counts at least one second: none is shown before the wait lasted that.
  EXPECT_NE(shown.substr(first, status.size() + 3), status + "0 s") << shown;
  std::string narrated =
      verbose ? std::string("brinehost: driver library loaded: ") + USBIP_DRIVER_DIR +
                    "/libmpusbapi.so\r\nbrinehost: waiting for a board ffe0:3b5c through the "
                    "USB/IP driver at 127.0.0.1:" +
                    port + "\r\n"
              : "";
  EXPECT_EQ(shown.substr(0, first), narrated);

  vboard::Device& board = addDevice();
  ASSERT_TRUE(board.waitForPendingRead(1)) << output();
  ASSERT_TRUE(board.sendRequest(board_requests::printRequest("hello\n")));
  ASSERT_TRUE(board.sendRequest(request(REQ_END)));
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_EQ(output(), "hello\n");
  ASSERT_EQ(write(terminal.slave, "|", 1), 1);
  shown += readTerminalUntil(terminal.master, "|", seconds(5));
  // The last status line, then as many blanks over it, and nothing of it after.
  size_t last = shown.rfind(status);
  size_t lineEnd = shown.find('\r', last);
  ASSERT_NE(lineEnd, std::string::npos) << shown;
  std::string erase = erasure(lineEnd - last);
  std::string after;
  if (verbose) {
    after.append("brinehost: board found: instance 0, serial VB0001, busid 1-1 on 127.0.0.1:")
        .append(port)
        .append("\r\nbrinehost: pass ended: the board sent REQ_END; the run is over\r\n");
  }
  EXPECT_EQ(shown.substr(lineEnd), erase + after + "|");
}

TEST_F(WaitForBoard, StatusLineShowsAfterASecondAndIsErased) {
  expectStatusLine("");
}

TEST_F(WaitForBoard, StatusLineAndTheNarrativeShareTheTerminal) {
  expectStatusLine("1");
}

// The reason that the driver knows stands on the status line, and BRINEHOST_WAIT's end
// erases the line before it names the reason once more.
TEST_F(WaitForBoard, StatusLineNamesWhyNoBoardIsFound) {
  PseudoTerminal terminal;
  ASSERT_GE(terminal.slave, 0);
  RefusedPort closed;
  ASSERT_TRUE(closed.bound());
  std::string refused = closed.address();
  e2e::HostOptions options;
  options.words = {"blink.hex"};
  options.errorDescriptor = terminal.slave;
  options.environment = {{"MPUSBAPI_SERVER", refused}, {"BRINEHOST_WAIT", "2.5"}};
  startHost(options);
  std::string reason =
      "the server refused the connection or cannot be reached: is a USB/IP server running at " +
      refused + "?";
  std::string status =
      "waiting for a board ffe0:3b5c through the USB/IP driver at " + refused + ": " + reason;
  std::string last =
      "brinehost: no board ffe0:3b5c within BRINEHOST_WAIT=2.5 s through the "
      "USB/IP driver at " +
      refused + ": " + reason + "\r\n";
  std::string shown = readTerminalUntil(terminal.master, last, seconds(10));
  EXPECT_NE(shown.find(status + " ... 1 s"), std::string::npos) << shown;
  EXPECT_EQ(waitForExit(), 3);
  size_t lineStart = shown.rfind(status);
  size_t lineEnd = shown.find('\r', lineStart);
  ASSERT_NE(lineEnd, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(lineEnd), erasure(lineEnd - lineStart) + last);
}

}  // namespace
