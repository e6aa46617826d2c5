// What brinehost tells of the boards: --list, the mistakes that keep it from finding one,
// named on standard error, and BRINEHOST_WAIT, which ends a wait that finds none.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/garbage_server.h"
#include "tests/e2e/host_harness.h"
#include "tests/e2e/refused_port.h"

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts from an empty server so that the one test can add devices between runs; each run of the
// host then lists what has been added so far.
class BoardList : public e2e::HostTest {
 protected:
  std::vector<vboard::DeviceIdentity> deviceList() override { return {}; }

  // Runs brinehost --list; gives its exit status.
  std::optional<int> list(const Environment& environment) {
    e2e::HostOptions options;
    options.words = {"--list"};
    // The test compares both streams in full, so the error text must not mix with the listing.
    options.separateErrors = true;
    options.environment = environment;
    startHost(options);
    return waitForExit();
  }
  std::string at() { return " on 127.0.0.1:" + std::to_string(server().port()); }
};

// Each row adds a device to the server's list (or none) and lists them all.
TEST_F(BoardList, EveryBoardIsListedWithWhetherItCanBeUsed) {
  // The serial number tells this board's line from the first one's; the other two devices both
  // show VB0001.
  vboard::DeviceIdentity second;
  second.serialNumber = "VB0003";
  struct Row {
    std::optional<vboard::DeviceIdentity> added;
    const char* choice;              // MPUSBAPI_DEVICE
    std::vector<std::string> lines;  // "@" stands for " on SERVER"
    // 0 as soon as one counted board can be used, even beside one that cannot (third row); 1 when
    // none is left, be it an empty list or a choice that names only the gadget.
    int status;
  };
  const std::string notOurs =
      ": cannot be used: not a board of ours: its product text does not begin with QUAYLINK";
  // The rows build on each other and cannot be reordered: devices stay on the server, and the
  // order of adding gives busids 1-1, 1-2 and 1-3. The last row adds nothing and still expects
  // three lines. A device that the choice passes over gets no instance number, so the chosen one
  // is instance 0 whatever its busid.
  const std::vector<Row> rows = {
      {std::nullopt, "", {}, 1},
      {vboard::DeviceIdentity{},
       "",
       {"instance 0: QUAYLINK virtual board, serial VB0001, busid 1-1@"},
       0},
      {e2e::otherDevice(0xFFE0, 0x3B5C, "Other gadget"),
       "",
       {"instance 0: QUAYLINK virtual board, serial VB0001, busid 1-1@",
        "instance 1: Other gadget, serial VB0001, busid 1-2@" + notOurs},
       0},
      {second,
       "busid=1-3",
       {"not counted: QUAYLINK virtual board, serial VB0001, busid 1-1@: not chosen: "
        "MPUSBAPI_DEVICE=busid=1-3 names another board",
        "not counted: Other gadget, serial VB0001, busid 1-2@: not chosen: "
        "MPUSBAPI_DEVICE=busid=1-3 "
        "names another board",
        "instance 0: QUAYLINK virtual board, serial VB0003, busid 1-3@"},
       0},
      {std::nullopt,
       "busid=1-2",
       {"not counted: QUAYLINK virtual board, serial VB0001, busid 1-1@: not chosen: "
        "MPUSBAPI_DEVICE=busid=1-2 names another board",
        "instance 0: Other gadget, serial VB0001, busid 1-2@" + notOurs,
        "not counted: QUAYLINK virtual board, serial VB0003, busid 1-3@: not chosen: "
        "MPUSBAPI_DEVICE=busid=1-2 names another board"},
       1},
  };
  // Counts the devices over all rows, since the check at the end of each row goes through every
  // device added so far.
  size_t devices = 0;
  for (const Row& row : rows) {
    if (row.added) {
      addDevice(*row.added);
      ++devices;
    }
    SCOPED_TRACE(std::to_string(row.lines.size()) + " lines, choice " + row.choice);
    ASSERT_EQ(list({{"MPUSBAPI_DEVICE", row.choice}}), row.status) << errors();
    std::string expected;
    for (std::string line : row.lines) {
      // The port is known only at run time, hence the mark. Each expected line needs one '@':
      // without it find gives npos and replace throws. The loop takes a copy, so the table keeps
      // its marks.
      line.replace(line.find('@'), 1, at());
      expected += line + "\n";
    }
    EXPECT_EQ(output(), expected);
    std::string none =
        "brinehost: no usable board ffe0:3b5c through the USB/IP driver at 127.0.0.1:" +
        std::to_string(server().port()) + "\n";
    EXPECT_EQ(errors(), row.status == 0 ? "" : none);
    for (size_t k = 0; k < devices; ++k) {
      EXPECT_TRUE(device(k).waitForRelease(vboard::DEFAULT_WAIT)) << "the listing let go of it";
    }
  }
}

// The mistakes that keep the host from ever finding a board, and those that may mend
// while it waits: each is named in one line, and BRINEHOST_WAIT ends the wait with
// status 3 and the last reason.
class NamedMistakes : public e2e::HostTest {
 protected:
  // Both devices have the ids and the product text of a usable board, so the busid=9-9 row can
  // expect "none of the 2 boards seen"; a device more or less here changes that text.
  std::vector<vboard::DeviceIdentity> deviceList() override {
    return {vboard::DeviceIdentity{}, e2e::otherDevice(0xFFE0, 0x3B5C, "QUAYLINK second")};
  }
};

TEST_F(NamedMistakes, EachMistakeIsNamedAndTheWaitEndsWithItsStatus) {
  // Both helpers live until the test ends, because the rows hold their addresses and every run
  // connects anew.
  GarbageServer garbage;
  RefusedPort closed;
  ASSERT_TRUE(closed.bound());
  const std::string board = "127.0.0.1:" + std::to_string(server().port());
  const std::string refused = closed.address();
  const std::string answeringGarbage = "127.0.0.1:" + std::to_string(garbage.port());
  struct Row {
    Environment environment;
    std::string server;  // as the driver names it
    std::string reason;
    bool lasting;  // named at once whatever BRINEHOST_VERBOSE, not only in the narrative
  };
  const std::vector<Row> rows = {
      {{{"MPUSBAPI_DEVICE", "foo"}},
       board,
       "MPUSBAPI_DEVICE=foo is malformed: give busid=ID",
       true},
      {{{"MPUSBAPI_DEVICE", "serial=VB0001"}},
       board,
       "MPUSBAPI_DEVICE=serial=VB0001: this driver chooses a board by busid=ID",
       true},
      {{{"MPUSBAPI_SERVER", "127.0.0.1:"}},
       "127.0.0.1:",
       "MPUSBAPI_SERVER=127.0.0.1: names no port: give host:port, e.g. 127.0.0.1:3240",
       true},
      {{{"MPUSBAPI_SERVER", "127.0.0.1:99999"}},
       "127.0.0.1:99999",
       "MPUSBAPI_SERVER=127.0.0.1:99999 names no port number from 1 to 65535: give host:port, "
       "e.g. 127.0.0.1:3240",
       true},
      {{{"MPUSBAPI_DEVICE", "busid=9-9"}},
       board,
       "MPUSBAPI_DEVICE=busid=9-9 matches none of the 2 boards seen (brinehost --list shows them)",
       false},
      {{{"MPUSBAPI_SERVER", refused}},
       refused,
       "the server refused the connection or cannot be reached: is a USB/IP server running at " +
           refused + "?",
       false},
      {{{"MPUSBAPI_SERVER", answeringGarbage}},
       answeringGarbage,
       "the server at " + answeringGarbage + " answered something that is no USB/IP device list",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // Each row runs twice, quiet and verbose, so seven rows start 14 hosts.
    for (const char* verbose : {"", "1"}) {
      e2e::HostOptions options;
      options.words = {"blink.hex"};
      options.separateErrors = true;
      options.environment = row.environment;
      // The expected last line repeats this value as text, so the two must change together.
      options.environment.push_back({"BRINEHOST_WAIT", "0.3"});
      options.environment.push_back({"BRINEHOST_VERBOSE", verbose});
      startHost(options);
      EXPECT_EQ(waitForExit(), 3);
      EXPECT_EQ(output(), "") << "standard output is the board's alone";
      std::string driver = " through the USB/IP driver at " + row.server;
      std::string last = "brinehost: no board ffe0:3b5c within BRINEHOST_WAIT=0.3 s" + driver +
                         ": " + row.reason + "\n";
      // A lasting mistake is one that waiting cannot mend, such as a malformed variable; the
      // others, such as a refused connection, may go away, hence "yet".
      std::string named = row.lasting ? "brinehost: no board can be found: " + row.reason + "\n"
                                      : "brinehost: no board yet: " + row.reason + "\n";
      if (*verbose == '\0') {
        // The quiet run is compared whole: two lines for a lasting mistake, the closing line alone
        // for any other.
        EXPECT_EQ(errors(), (row.lasting ? named : "") + last);
      } else {
        std::string waiting = "brinehost: waiting for a board ffe0:3b5c" + driver + "\n";
        // Searching for the two lines joined also proves that the reason comes straight after the
        // waiting line; what else the narrative holds is left open.
        EXPECT_NE(errors().find(waiting + named), std::string::npos) << errors();
        EXPECT_TRUE(errors().ends_with(last)) << errors();
      }
    }
  }
  // Checked once after all the runs, so it covers the busid=9-9 row too, where the host reaches
  // the server but must not import either board.
  EXPECT_EQ(device(0).importCount() + device(1).importCount(), 0u) << "no mistake reached a board";
}

TEST_F(NamedMistakes, AMalformedWaitIsNamedAndTheWaitHasNoLimit) {
  e2e::HostOptions options;
  options.words = {"blink.hex"};
  options.separateErrors = true;
  // The choice matches neither board. Without it the host would find one at once and there would
  // be no wait to observe.
  options.environment = {{"BRINEHOST_WAIT", "soon"}, {"MPUSBAPI_DEVICE", "busid=9-9"}};
  startHost(options);
  EXPECT_TRUE(
      waitForErrors("brinehost: BRINEHOST_WAIT=soon is no number of seconds; the wait for a board "
                    "has no limit\n"))
      << errors();
  // waitForExit gives an empty optional while the host still runs. The check is on presence, not
  // on the value, so an exit with status 0 would fail it as well.
  EXPECT_FALSE(waitForExit(e2e::milliseconds(500))) << "it waits on";
}

// A board that comes within the limit is served as ever.
class WaitLimit : public e2e::HostTest {};

TEST_F(WaitLimit, ABoardFoundWithinTheLimitIsServed) {
  e2e::HostOptions options;
  options.words = {"blink.hex"};
  options.separateErrors = true;
  options.environment = {{"BRINEHOST_WAIT", "30"}};
  startHost(options);
  expectServed();
  endRun();
  // Read after the run has ended, so a late message about the limit would show up here.
  EXPECT_EQ(errors(), "");
}

}  // namespace
