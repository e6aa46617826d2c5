// A hostile board against the real host: each row of the table is what the board sends and
// what it must get back; after every row the host must still answer a status request
// within the board's wait, and end when told to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/board_requests.h"
#include "common/messages.h"
#include "common/wire.h"
#include "tests/e2e/host_harness.h"
#include "tests/support/fake_board.h"
#include "tests/support/hex_records.h"
#include "tests/support/pseudo_terminal.h"

namespace {

using board_requests::fileRequest;
using board_requests::openRequest;
using board_requests::request;

using e2e::BASE;
constexpr uint32_t FAR_ADDRESS = 0x80000000;  // outside the window: sent while read
constexpr uint32_t FAR_RUNS = 10000;          // far more blocks than any driver keeps under way
constexpr uint32_t FAR_STEP = 0x100;
constexpr uint8_t OLD_BUILD = 0xAA;  // the byte of every block of far.hex and the first blink.hex
constexpr uint8_t NEW_BUILD = 0xBB;  // the byte of every block of the rebuilt blink.hex
constexpr size_t PIPE_OVERFILL = 70000;  // more than a pipe holds
constexpr int32_t OPENED = INT32_MIN;    // as a reply: any descriptor from 3 on, kept as the
                                         // descriptor of the steps that follow

const hex_records::Bytes SMALL_IMAGE = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

enum class Act {
  Ask,        // a request and its reply word
  Send,       // a request without a reply
  Read,       // REQ_READ of `text.size()` bytes on the kept descriptor; they must be `text`
  Printed,    // the host's output shows `text`
  Reset,      // the board resets; the host finds it again (-dev)
  HoldBulk,   // the board takes nothing on endpoint 2 until ReleaseBulk
  AwaitHeld,  // a write of the host on endpoint 2 is held
  ReleaseBulk,
  Download,         // the next blocks are a whole download of SMALL_IMAGE at BASE
  Write,            // REQ_WRITE of `text` on the kept descriptor
  ReadSome,         // REQ_READ of `text.size()` bytes on the kept descriptor: a reply of that size
  ReadTyped,        // REQ_READ on the kept descriptor, then the user types `text` on the terminal;
                    // the reply is `text`
  Rebuild,          // blink.hex rewritten in place with NEW_BUILD, with another write time
  RebuildByRename,  // a new blink.hex with NEW_BUILD renamed over the old one
  DownloadEnds,     // the next blocks are a whole download, whatever it holds
  NewBuild,         // the next blocks are a whole download of the NEW_BUILD blink.hex
  Owed,             // REQ_STATUS: a download is owed (`reply` 1) or not (0)
};

struct Step {
  Act act;
  RequestPacket packet{};
  int32_t reply = 0;
  std::string text;  // "{pid}" in it stands for the host's process id
};

struct Row {
  const char* id;
  std::vector<Step> steps;
  bool confined = false;  // BRINEHOST_FILES names the folder "box"
};

Step open(const std::string& name, int32_t reply, uint8_t flags = OPEN_ACCESS_BOTH) {
  return {Act::Ask, openRequest(flags, name), reply, name};
}
Step ask(uint8_t code, int32_t descriptor, int32_t reply, uint32_t length = 0, int32_t origin = 0) {
  return {Act::Ask, fileRequest(code, descriptor, length, origin), reply, {}};
}
Step seek(int32_t offset, int32_t origin, int32_t reply) {
  return ask(REQ_SEEK, OPENED, reply, static_cast<uint32_t>(offset), origin);
}
Step read(const std::string& expected) {
  return {Act::Read, {}, 0, expected};
}
Step act(Act what) {
  return {what, {}, 0, {}};
}
Step printed(Message message, const std::string& name) {
  std::string text = messageText(message).english;
  return {Act::Printed, {}, 0, text.replace(text.find("%s"), 2, name)};
}
Step download(const std::string& name, uint32_t base = BASE) {
  return {Act::Send, board_requests::downloadRequest(base, name), 0, name};
}
Step svf(const std::string& name, int32_t reply) {
  return {Act::Ask, board_requests::svfRequest(name), reply, name};
}
Step text(Act what, const std::string& text) {
  return {what, {}, 0, text};
}
Step owed(bool pending) {
  return {Act::Owed, {}, pending ? 1 : 0, {}};
}

// Every spelling of the host's own process entries and of a descriptor's link.
std::vector<Step> ownEntries(const std::vector<std::string>& names) {
  std::vector<Step> steps;
  for (const std::string& name : names) steps.push_back(open(name, -1));
  return steps;
}

const Row ROWS[] = {
    {"ProcSelfDirect",
     ownEntries({"/proc/self/mem", "/proc/self/maps", "/proc/thread-self/mem", "/proc/self/status",
                 "/proc/self/environ", "/proc/self/fdinfo/3"})},
    {"ProcPid", ownEntries({"/proc/{pid}/mem", "/proc/{pid}/task/{pid}/mem", "/proc/{pid}/maps",
                            "/proc/{pid}"})},
    {"DescriptorLinks",
     ownEntries({"/dev/fd/0", "/dev/fd/3", "/dev/stdin", "/dev/stdout", "/proc/self/fd/3",
                 "/proc/{pid}/fd/4", "/proc/self/exe", "/proc/self/cwd/ten.bin"})},
    {"ThroughSymbolicLinks", ownEntries({"self-link/mem", "mem-link", "fd-link/3"})},
    {"ThroughDotDot", ownEntries({"/proc/self/../self/mem", "/dev/../proc/{pid}/./mem",
                                  "/proc/1/../{pid}/mem", "/proc/thread-self/../../mem"})},
    {"SeekOverflowKeepsThePosition",
     {open("ten.bin", OPENED, OPEN_ACCESS_READ | OPEN_BINARY), seek(INT32_MAX, 0, INT32_MAX),
      seek(INT32_MAX, 1, -1), seek(INT32_MAX, 1, -1), seek(0, 1, INT32_MAX), seek(8, 0, 8),
      seek(INT32_MAX, 2, -1), seek(0, 1, 8), read("89")}},
    {"ClosedStandardDescriptorsThenAReset",
     {ask(REQ_CLOSE, 0, 0),
      ask(REQ_CLOSE, 1, 0),
      ask(REQ_CLOSE, 2, 0),
      act(Act::Reset),
      ask(REQ_CLOSE, 1, -1),
      {Act::Send, board_requests::printRequest("into the null device"), 0, {}},
      {Act::Send, request(REQ_FLUSH), 0, {}},
      open("ten.bin", OPENED, OPEN_ACCESS_READ | OPEN_BINARY),
      read("0123")}},
    {"DevZeroAsHexFile",
     {download("/dev/zero"), printed(Message::HexFileOpenFailed, "/dev/zero"),
      download("small.hex"), act(Act::Download)}},
    {"FifoAsHexFile",
     {download("fifo.hex"), printed(Message::HexFileOpenFailed, "fifo.hex"), download("small.hex"),
      act(Act::Download)}},
    {"DevZeroAndFifoAsSvfFiles",
     {svf("/dev/zero", 0), printed(Message::SvfFileOpenFailed, "/dev/zero"), svf("fifo.svf", 0),
      printed(Message::SvfFileOpenFailed, "fifo.svf")}},
    {"SecondDownloadDuringAnEndlessOne",
     {act(Act::HoldBulk), download("far.hex"), act(Act::AwaitHeld), download("small.hex"),
      ask(REQ_SEEK, -1, -1), act(Act::ReleaseBulk), act(Act::Download)}},
    {"SecondDownloadAfterAResetDuringAnEndlessOne",
     {act(Act::HoldBulk), download("far.hex"), act(Act::AwaitHeld), act(Act::Reset),
      act(Act::ReleaseBulk), download("small.hex"), act(Act::Download)}},
    // An open that waited for the other end of a FIFO, or a read or write on one that
    // waited for the host itself, would hold the request loop for good.
    {"FifoThroughOpen",
     {open("fifo.hex", OPENED, OPEN_ACCESS_READ), text(Act::ReadSome, "abcd"),
      ask(REQ_CLOSE, OPENED, 0), open("fifo.hex", -1, OPEN_ACCESS_WRITE), open("fifo.hex", OPENED),
      text(Act::Write, "ab"), read("ab"), text(Act::ReadSome, "ab"),
      open("read-pipe", OPENED, OPEN_ACCESS_WRITE),
      text(Act::Write, std::string(PIPE_OVERFILL, 'x'))}},
    // Devices that the board may rely on work as they always did; a terminal's read waits
    // for the user's line.
    {"CharacterDevicesThroughOpen",
     {open("/dev/null", OPENED), text(Act::Write, "gone"), text(Act::ReadSome, "abcd"),
      open("/dev/zero", OPENED, OPEN_ACCESS_READ | OPEN_BINARY), read(std::string(4, '\0')),
      open("{tty}", OPENED), text(Act::ReadTyped, "typed\n")}},
    // A build that ends while the board is being sent the last one is owed afterwards.
    {"RebuildInPlaceDuringADownload",
     {act(Act::HoldBulk), download("blink.hex"), act(Act::AwaitHeld), act(Act::Rebuild),
      act(Act::ReleaseBulk), act(Act::DownloadEnds), owed(true), download("blink.hex"),
      act(Act::NewBuild), owed(false)}},
    {"RebuildByRenameDuringADownload",
     {act(Act::HoldBulk), download("blink.hex"), act(Act::AwaitHeld), act(Act::RebuildByRename),
      act(Act::ReleaseBulk), act(Act::DownloadEnds), owed(true), download("blink.hex"),
      act(Act::NewBuild), owed(false)}},
    {"ConfinedOpens",
     {open("inside.txt", OPENED, OPEN_ACCESS_READ), read("inside"),
      open("sub/../inside.txt", OPENED), open("ten.bin", -1), open("../ten.bin", -1),
      open("/dev/null", -1), open("/etc/passwd", -1), open("escape", -1), open("absolute", -1),
      open("sub/../../ten.bin", -1), open("../made.txt", -1, OPEN_ACCESS_WRITE | OPEN_CREATE),
      open("/proc/self/mem", -1)},
     true},
    {"ConfinedDownloadAndSvf",
     {download("../small.hex"), printed(Message::HexFileOpenFailed, "../small.hex"),
      download("escape"), printed(Message::HexFileOpenFailed, "escape"), svf("../plain.svf", 0),
      printed(Message::SvfFileOpenFailed, "../plain.svf"), download("inside.hex"),
      act(Act::Download)},
     true},
};

class Hostile : public e2e::HostTest, public testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    e2e::HostTest::SetUp();
    namespace fs = std::filesystem;
    writeFile("ten.bin", "0123456789");
    writeFile("small.hex", hex_records::s3Lines(BASE, SMALL_IMAGE));
    // Runs outside the window, each a block that goes out while the file is read.
    writeFile("far.hex", farImage(OLD_BUILD));
    writeFile("blink.hex", farImage(OLD_BUILD));
    writeFile("plain.svf", "SIR 10 TDI (2F4);\n");
    ASSERT_EQ(mkfifo((workDir() / "fifo.hex").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((workDir() / "fifo.svf").c_str(), 0600), 0);
    // A FIFO that this test reads from and never empties.
    ASSERT_EQ(mkfifo((workDir() / "read-pipe").c_str(), 0600), 0);
    pipeReader = ::open((workDir() / "read-pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipeReader, 0);
    ASSERT_GE(terminal.slave, 0) << "the system gave no pseudo-terminal";
    fs::create_directory_symlink("/proc/self", workDir() / "self-link");
    fs::create_symlink("/proc/self/mem", workDir() / "mem-link");
    fs::create_directory_symlink("/dev/fd", workDir() / "fd-link");
    fs::create_directories(workDir() / "box" / "sub");
    writeFile("box/inside.txt", "inside");
    writeFile("box/inside.hex", hex_records::s3Lines(BASE, SMALL_IMAGE));
    fs::create_symlink("../small.hex", workDir() / "box" / "escape");
    fs::create_symlink(workDir() / "ten.bin", workDir() / "box" / "absolute");
  }

  void TearDown() override {
    if (pipeReader >= 0) ::close(pipeReader);
    e2e::HostTest::TearDown();
  }

  // Runs outside the window, each a block that goes out while the file is read.
  static std::string farImage(uint8_t byte) {
    std::string far;
    for (uint32_t run = 0; run < FAR_RUNS; ++run) {
      far += hex_records::srec('3', FAR_ADDRESS + run * FAR_STEP, {byte});
    }
    return far;
  }

  std::string expand(std::string text) {
    const std::pair<std::string, std::string> keys[] = {{"{pid}", std::to_string(host().pid())},
                                                        {"{tty}", ::ptsname(terminal.master)}};
    for (const auto& [key, value] : keys) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }
  RequestPacket prepared(const Step& step) {
    RequestPacket packet = step.packet;
    if (packet.bytes[0] == REQ_OPEN)
      packet = openRequest(packet.bytes[OPEN_FLAGS_OFFSET], expand(step.text));
    if (packet.bytes[0] == REQ_DOWNLOAD || packet.bytes[0] == REQ_SVF) {
      std::string name = expand(step.text);
      size_t offset = packet.bytes[0] == REQ_SVF ? SVF_NAME_OFFSET : DOWNLOAD_NAME_OFFSET;
      std::fill(packet.bytes.begin() + static_cast<long>(offset), packet.bytes.end(), 0);
      std::copy(name.begin(), name.end(), packet.bytes.begin() + static_cast<long>(offset));
    }
    bool onKept = packet.bytes[0] <= REQ_SEEK && packet.bytes[0] != REQ_OPEN &&
                  getLeSigned32(packet.bytes.data() + REQUEST_DESCRIPTOR_OFFSET) == OPENED;
    if (onKept)
      putLe32(packet.bytes.data() + REQUEST_DESCRIPTOR_OFFSET, static_cast<uint32_t>(kept));
    return packet;
  }
  void askFor(const Step& step) {
    send(prepared(step));
    vboard::Bytes word = reply(REPLY_WORD_SIZE);
    ASSERT_EQ(word.size(), REPLY_WORD_SIZE) << expand(step.text);
    int32_t got = getLeSigned32(word.data());
    if (step.reply == OPENED) {
      EXPECT_GE(got, 3) << expand(step.text);
      kept = got;
    } else {
      EXPECT_EQ(got, step.reply) << expand(step.text);
    }
  }
  void resetBoard() {
    unsigned imports = board().importCount();
    board().reset(std::chrono::milliseconds(300));
    ASSERT_TRUE(board().waitForImports(imports + 2)) << output();
    ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  }
  void expectSmallDownload() {
    std::optional<vboard::MemoryMap> memory = vboard::receiveDownload(board());
    ASSERT_TRUE(memory) << output();
    EXPECT_EQ(memory->read(BASE, SMALL_IMAGE.size()), SMALL_IMAGE);
    const std::vector<vboard::BlockArrival>& arrived = memory->arrivals();
    ASSERT_GE(arrived.size(), 2u);
    EXPECT_EQ(arrived[arrived.size() - 2], (vboard::BlockArrival{BASE, 4096}));
    size_t farBlocks = arrived.size() - 2;
    EXPECT_LT(farBlocks, FAR_RUNS) << "the old job was stopped";
    for (size_t i = 0; i < farBlocks; ++i) {
      EXPECT_EQ(arrived[i],
                (vboard::BlockArrival{FAR_ADDRESS + static_cast<uint32_t>(i) * FAR_STEP, 1}))
          << "block " << i << " of the old job, in order";
    }
  }
  // The same length as the old build, so that a job reading on after the rewrite still
  // reads whole records; the write time is set apart from the old one by hand, as two
  // writes within one tick of the file system's clock would share it.
  void rebuild(bool byRename) {
    namespace fs = std::filesystem;
    fs::path watched = workDir() / "blink.hex";
    fs::file_time_type oldTime = fs::last_write_time(watched);
    fs::path written = byRename ? workDir() / "blink.new" : watched;
    std::ofstream out(written, std::ios::binary | std::ios::in | std::ios::out |
                                   (byRename ? std::ios::trunc : std::ios::openmode{}));
    out << farImage(NEW_BUILD);
    out.close();
    ASSERT_TRUE(out) << written;
    fs::last_write_time(written, oldTime + std::chrono::seconds(10));
    if (byRename) fs::rename(written, watched);
  }
  void expectNewBuild() {
    std::optional<vboard::MemoryMap> memory = vboard::receiveDownload(board());
    ASSERT_TRUE(memory) << output();
    for (uint32_t run = 0; run < FAR_RUNS; ++run) {
      ASSERT_EQ(memory->read(FAR_ADDRESS + run * FAR_STEP, 1), vboard::Bytes{NEW_BUILD})
          << "block " << run;
    }
  }
  void expectOwed(int32_t pending) {
    send(request(REQ_STATUS));
    vboard::Bytes block = reply(ARG_BLOCK_SIZE);
    ASSERT_EQ(block.size(), ARG_BLOCK_SIZE) << output();
    EXPECT_EQ(block[0], pending) << "pendingFlag";
  }
  void write(const std::string& data) {
    send(fileRequest(REQ_WRITE, kept, static_cast<uint32_t>(data.size())));
    ASSERT_TRUE(board().send(1, fake::bytesOf(data))) << "the host did not take the data";
  }
  void run(const Step& step) {
    switch (step.act) {
      case Act::Ask:
        return askFor(step);
      case Act::Send:
        return send(prepared(step));
      case Act::Read:
        send(fileRequest(REQ_READ, kept, static_cast<uint32_t>(step.text.size())));
        EXPECT_EQ(reply(step.text.size()), fake::bytesOf(step.text));
        return;
      case Act::Printed:
        EXPECT_TRUE(waitForOutput(expand(step.text))) << output();
        return;
      case Act::Reset:
        return resetBoard();
      case Act::HoldBulk:
        return board().holdWrites(2, true);
      case Act::AwaitHeld:
        ASSERT_TRUE(board().waitForHeldWrites(2, 1)) << output();
        return;
      case Act::ReleaseBulk:
        return board().holdWrites(2, false);
      case Act::Download:
        return expectSmallDownload();
      case Act::Write:
        return write(step.text);
      case Act::ReadSome:
        send(fileRequest(REQ_READ, kept, static_cast<uint32_t>(step.text.size())));
        EXPECT_EQ(reply(step.text.size()).size(), step.text.size()) << output();
        return;
      case Act::ReadTyped:
        send(fileRequest(REQ_READ, kept, static_cast<uint32_t>(step.text.size())));
        ASSERT_EQ(::write(terminal.master, step.text.data(), step.text.size()),
                  static_cast<ssize_t>(step.text.size()));
        EXPECT_EQ(reply(step.text.size()), fake::bytesOf(step.text));
        return;
      case Act::Rebuild:
        return rebuild(false);
      case Act::RebuildByRename:
        return rebuild(true);
      case Act::DownloadEnds:
        ASSERT_TRUE(vboard::receiveDownload(board())) << output();
        return;
      case Act::NewBuild:
        return expectNewBuild();
      case Act::Owed:
        return expectOwed(step.reply);
    }
  }
  int32_t kept = -1;
  int pipeReader = -1;
  PseudoTerminal terminal;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.id;
}

TEST_P(Hostile, HostAnswersAsItMustAndGoesOn) {
  const Row& row = GetParam();
  e2e::HostOptions options;
  options.words = {"-dev", "blink.hex"};
  if (row.confined) options.environment = {{"BRINEHOST_FILES", (workDir() / "box").string()}};
  startHost(options);
  ASSERT_TRUE(board().waitForPendingRead(1)) << output();
  for (const Step& step : row.steps) {
    run(step);
    if (HasFatalFailure()) return;
  }
  // Still serving: a status request is answered within the board's wait.
  send(request(REQ_STATUS));
  EXPECT_TRUE(board().readReply(ARG_BLOCK_SIZE)) << output();
  send(request(REQ_END));
  EXPECT_EQ(waitForExit(), 0) << output();
}

INSTANTIATE_TEST_SUITE_P(Rows, Hostile, testing::ValuesIn(ROWS),
                         [](const testing::TestParamInfo<Row>& row) { return row.param.id; });

}  // namespace
