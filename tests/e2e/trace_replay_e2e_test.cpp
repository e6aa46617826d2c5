// brine-board --replay: a session recorded with MPUSBAPI_TRACE, played back against a
// host started as usual, passes against the same host and names the first difference
// against one that answers otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

#include "tests/e2e/host_harness.h"
#include "tests/support/hex_records.h"
#include "vboard/trace_replay.h"
#include "vboard/trace_script.h"

namespace {

using namespace std::chrono_literals;
using board_requests::downloadRequest;
using board_requests::fileRequest;
using board_requests::openRequest;
using board_requests::request;

using e2e::BASE;
constexpr uint32_t PAGE = 4096;

struct ReplayOutcome {
  int status = -1;
  std::string out;
  std::string errors;
};

std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

class Replay : public e2e::HostTest {
 protected:
  std::string trace() const { return (workDir() / "board.pcap").string(); }

  // Runs the host with the trace on, lets `session` play the board, and waits for the end.
  template <typename Session>
  void record(const std::vector<std::string>& words, Session session,
              std::optional<std::string> input = std::nullopt) {
    e2e::HostOptions options;
    options.words = words;
    options.environment = {{"MPUSBAPI_TRACE", trace()}};
    options.standardInput = input;
    startHost(options);
    expectServed();
    session();
    send(request(REQ_END));
    ASSERT_EQ(waitForExit(), 0) << output();
  }

  // A fresh host (without a trace) against the recorded board's side.
  ReplayOutcome replay(const std::vector<std::string>& words, vboard::ReplayOptions options = {},
                       std::optional<std::string> input = std::nullopt) {
    e2e::HostOptions started;
    started.words = words;
    started.standardInput = input;
    startHost(started);
    options.tracePath = trace();
    options.wait = 5s;
    std::FILE* out = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    ReplayOutcome outcome;
    outcome.status = vboard::replayTrace(board(), options, out, errors);
    outcome.out = readAll(out);
    outcome.errors = readAll(errors);
    // Matched or not, the run ends: a replay that differs ends the host with REQ_END.
    EXPECT_EQ(waitForExit(), 0) << output();
    return outcome;
  }

  void readFileSession() {
    send(openRequest(OPEN_ACCESS_READ, "data.txt"));
    vboard::Bytes descriptor = reply(4);
    int32_t fd = getLeSigned32(descriptor.data());
    ASSERT_GE(fd, 0);
    send(fileRequest(REQ_READ, fd, 5));
    reply(5);
    send(fileRequest(REQ_CLOSE, fd));
    reply(4);
  }

  void downloadSession() {
    send(downloadRequest(BASE, "blink.hex"));
    ASSERT_TRUE(vboard::receiveDownload(board(), 10s)) << output();
  }
};

TEST_F(Replay, TheDemonstrationReplaysAgainstTheSameHost) {
  runDemonstration({{"MPUSBAPI_TRACE", trace()}});
  ReplayOutcome outcome = replay({"sample.hex", "hello", "world"});
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(outcome.out,
            "brine-board: replay matched: 15 requests, 7 replies, 3 blocks, 4218 bytes\n");

  // From the frame of the second request on, the status and its reply are left out.
  std::ifstream file(trace(), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  std::string why;
  std::optional<vboard::Script> script = vboard::readScript(bytes, 1, &why);
  ASSERT_TRUE(script) << why;
  auto second = std::find_if(script->steps.begin(), script->steps.end(),
                             [](const vboard::ScriptStep& step) { return step.request == 2; });
  ASSERT_NE(second, script->steps.end());
  vboard::ReplayOptions later;
  later.startFrame = second->frame;
  outcome = replay({"sample.hex", "hello", "world"}, later);
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(outcome.out,
            "brine-board: replay matched: 14 requests, 6 replies, 3 blocks, 4154 bytes\n");
}

TEST_F(Replay, AChangedHexFileFailsAtTheFirstDifferingBlock) {
  hex_records::Bytes image = hex_records::randomBytes(3 * PAGE, 3);
  writeFile("blink.hex", hex_records::s3Lines(BASE, image));
  record({"blink.hex"}, [&] { downloadSession(); });
  image[PAGE + 5] ^= 0xff;
  writeFile("blink.hex", hex_records::s3Lines(BASE, image));

  ReplayOutcome outcome = replay({"blink.hex"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.errors.find("brine-board: replay differs at block 2 (frame "),
            std::string::npos)
      << outcome.errors;
  char expected[128];
  std::snprintf(expected, sizeof expected,
                ", 0x9D001000 + 4096): data byte 5 (address 0x9D001005): recorded %02x",
                image[PAGE + 5] ^ 0xff);
  EXPECT_NE(outcome.errors.find(expected), std::string::npos) << outcome.errors;
}

// What may differ by nature differs only where the replay is told so; anything else that
// the host answers otherwise is named with its request.
TEST_F(Replay, EachDifferenceIsNamedWithItsRequest) {
  struct Case {
    const char* what;
    bool missingFile;
    std::string replayData;
    std::string replayInput;
    bool ignoreFileData;
    bool ignoreConsole;
    std::string expected;  // in the errors; empty: the replay passes
  };
  std::vector<Case> cases = {
      {"the same", false, "hello", "yes\n", false, false, ""},
      {"a missing file", true, "", "yes\n", false, false,
       "replay differs at request 1 (frame N, REQ_OPEN name=data.txt flags=0x01): reply word: "
       "recorded FD, actual ff ff ff ff (-1)\n"},
      {"other file data", false, "jelly", "yes\n", false, false,
       "replay differs at request 2 (frame N, REQ_READ fd=FD length=5): data byte 0 (reply byte "
       "0): recorded 68 65 6c 6c 6f, actual 6a 65 6c 6c 79\n"},
      {"other file data, ignored", false, "jelly", "yes\n", true, false, ""},
      {"another typed line", false, "hello", "no\n", false, false,
       "replay differs at request 4 (frame N, REQ_GETS): line typed, byte 0 (reply byte 0): "
       "recorded 79 65 73 00, actual 6e 6f 00\n"},
      {"another typed line, ignored", false, "hello", "no\n", false, true, ""},
  };
  writeFile("data.txt", "hello");
  record(
      {"x.hex"},
      [&] {
        readFileSession();
        send(request(REQ_GETS));
        reply(4);
      },
      "yes\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(workDir() / "data.txt");
    if (!c.missingFile) writeFile("data.txt", c.replayData);
    vboard::ReplayOptions options;
    options.ignoreFileData = c.ignoreFileData;
    options.ignoreConsole = c.ignoreConsole;
    ReplayOutcome outcome = replay({"x.hex"}, options, c.replayInput);
    if (c.expected.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.errors;
      EXPECT_NE(outcome.out.find("replay matched: 5 requests, 4 replies, 0 blocks"),
                std::string::npos)
          << outcome.out;
    } else {
      EXPECT_EQ(outcome.status, 1);
      // Frame numbers depend on what the driver traced before the first request, and
      // descriptor numbers on what the recording host had open (its trace file, say).
      std::string errors =
          std::regex_replace(outcome.errors, std::regex("frame [0-9]+"), "frame N");
      errors = std::regex_replace(errors, std::regex("fd=[0-9]+"), "fd=FD");
      errors = std::regex_replace(errors, std::regex("recorded [0-9a-f]{2} 00 00 00 \\([0-9]+\\)"),
                                  "recorded FD");
      EXPECT_EQ(errors, "brine-board: " + c.expected);
    }
  }
}

TEST_F(Replay, ATraceThatIsNoCaptureIsRefused) {
  writeFile("board.pcap", "not a capture at all, but long enough");
  vboard::ReplayOptions options;
  options.tracePath = trace();
  std::FILE* out = std::tmpfile();
  std::FILE* errors = std::tmpfile();
  EXPECT_EQ(vboard::replayTrace(board(), options, out, errors), 1);
  std::fclose(out);
  EXPECT_EQ(readAll(errors),
            "brine-board: cannot replay " + trace() + ": it is no little-endian pcap file\n");
}

}  // namespace
