// The virtual board on the wire, talked to by a bare USB/IP client: a chat of commands and
// the answers expected, and the board side's reassembly of download blocks.
#include "vboard/virtual_board.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/wire.h"
#include "contracts/usbip_wire.h"
#include "sockets/socket_io.h"

namespace {

using namespace std::chrono_literals;
using vboard::Bytes;

// Runs the board server in the test process and checks it from both ends: a client socket on
// loopback sees the protocol, while the Device object shows what reached the board. A Client
// imports in its constructor, so tests check imported() before they submit or unlink. Requests and
// answers then share one socket, and answer() takes whatever message comes next, so the order of
// calls in a test is also a check on the order of replies. The later tests lay out download blocks
// as packets and compare what the board rebuilds from them.
struct Answer {
  usbip::CommandHeader header;
  Bytes data;
};

// One imported connection, driven a message at a time.
class Client {
 public:
  // A refused or failed import only leaves imported_ false and raises no test failure here,
  // because some tests expect the refusal.
  Client(uint16_t port, const std::string& busid) {
    fd_ = sockets::connectTo("127.0.0.1", std::to_string(port));
    timeval limit{5, 0};  // no answer within it fails the test instead of hanging
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t request[usbip::OP_HEADER_SIZE + usbip::BUSID_SIZE];
    usbip::putOpHeader(request, {usbip::PROTOCOL_VERSION, usbip::OP_REQ_IMPORT, 0});
    usbip::putText(request + usbip::OP_HEADER_SIZE, usbip::BUSID_SIZE, busid);
    uint8_t reply[usbip::OP_HEADER_SIZE];
    // The order of the && chain matters: the status is looked at only after a whole reply header
    // has arrived.
    imported_ = sockets::sendAll(fd_, request, sizeof request) &&
                sockets::receiveAll(fd_, reply, sizeof reply) &&
                usbip::getOpHeader(reply).status == usbip::OP_STATUS_OK;
    uint8_t record[usbip::DEVICE_RECORD_SIZE];
    // A granted import is followed by a device record. It must be read off the socket although
    // nothing uses it, or its bytes would be taken for the header of the first answer.
    if (imported_) imported_ = sockets::receiveAll(fd_, record, sizeof record);
  }
  ~Client() { ::close(fd_); }
  bool imported() const { return imported_; }

  // The length goes into the header on its own and is not derived from the data. For a read it is
  // the most the host will accept and data stays empty; for a write the callers pass the size of
  // data.
  void submit(uint32_t seqnum, uint32_t direction, uint32_t ep, uint32_t length,
              const usbip::SetupPacket& setup = {}, const Bytes& data = {}) {
    usbip::CommandHeader header;
    header.command = usbip::CMD_SUBMIT;
    header.seqnum = seqnum;
    header.devid = 0x00010001;
    header.direction = direction;
    header.ep = ep;
    header.word[usbip::SUBMIT_BUFFER_LENGTH] = length;
    header.setup = usbip::encodeSetup(setup);
    send(header, data);
  }
  // Takes two sequence numbers: seqnum is the unlink's own and comes back in its answer, target is
  // that of the submit to cancel.
  void unlink(uint32_t seqnum, uint32_t target) {
    usbip::CommandHeader header;
    header.command = usbip::CMD_UNLINK;
    header.seqnum = seqnum;
    header.word[usbip::UNLINK_SEQNUM] = target;
    send(header, {});
  }
  // The next answer; IN data follows a RET_SUBMIT of a read.
  std::optional<Answer> answer(bool withData) {
    uint8_t raw[usbip::COMMAND_HEADER_SIZE];
    if (!sockets::receiveAll(fd_, raw, sizeof raw)) return std::nullopt;
    Answer a{usbip::getCommandHeader(raw), {}};
    // The caller has to say whether data follows, since the client keeps no record of the
    // direction of its submits. An unlink's answer is read as a bare header in either case.
    if (a.header.command == usbip::RET_SUBMIT && withData) {
      // Sized by what was really transferred, not by what was asked: a 64-byte read answered with
      // two bytes gives data of size 2.
      a.data.resize(a.header.word[usbip::RET_ACTUAL_LENGTH]);
      if (!sockets::receiveAll(fd_, a.data.data(), a.data.size())) return std::nullopt;
    }
    return a;
  }

 private:
  void send(const usbip::CommandHeader& header, const Bytes& data) {
    Bytes message(usbip::COMMAND_HEADER_SIZE);
    usbip::putCommandHeader(message.data(), header);
    message.insert(message.end(), data.begin(), data.end());
    // A fatal assertion in a helper leaves only the helper. The test records the failure but runs
    // on until its own check of answer().
    ASSERT_TRUE(sockets::sendAll(fd_, message.data(), message.size()));
  }
  int fd_ = -1;
  bool imported_ = false;
};

// GoogleTest builds a new fixture for each test, so the server, its import counts and its queued
// bytes start afresh.
class VirtualBoardWire : public ::testing::Test {
 protected:
  void SetUp() override {
    board = &server.addDevice();
    // Port 0 lets the system pick a free port, which the tests then ask for with server.port().
    ASSERT_TRUE(server.start("127.0.0.1", 0));
  }
  vboard::VirtualBoard server;
  // Points at the device that the server handed out by reference. The listing test adds a second
  // device and goes on using this pointer, so it has to stay valid when devices are added.
  vboard::Device* board = nullptr;
};

struct ControlCase {
  const char* what;
  usbip::SetupPacket setup;
  int32_t status;
  Bytes data;  // expected IN data; checked when not empty
  // The full size of the answer, always checked, while data may give just its first bytes: the
  // whole configuration is checked for its 46 bytes and nothing more.
  size_t length;
};

TEST_F(VirtualBoardWire, AnswersTheStandardControlRequests) {
  constexpr uint8_t in = 0x80;
  // In a descriptor request the high byte of the value is the type and the low byte the index, so
  // 0x0302 asks for string 2. Its 46 bytes are a 2-byte head and 22 UTF-16 characters. The cases
  // share one connection, so a refused request must also leave the control endpoint working for
  // the next case.
  const ControlCase cases[] = {
      {"device descriptor", {in, 6, 0x0100, 0, 64}, 0, {18, 1, 0x00, 0x02}, 18},
      {"device descriptor cut to wLength", {in, 6, 0x0100, 0, 8}, 0, {}, 8},
      {"configuration header", {in, 6, 0x0200, 0, 9}, 0, {9, 2, 46, 0, 1, 1}, 9},
      {"whole configuration", {in, 6, 0x0200, 0, 255}, 0, {}, 46},
      {"second configuration", {in, 6, 0x0201, 0, 255}, usbip::STATUS_PIPE, {}, 0},
      {"language list", {in, 6, 0x0300, 0, 255}, 0, {4, 3, 0x09, 0x04}, 4},
      {"product text", {in, 6, 0x0302, 0x0409, 255}, 0, {46, 3, 'Q', 0, 'U', 0}, 46},
      {"missing string", {in, 6, 0x0304, 0x0409, 255}, usbip::STATUS_PIPE, {}, 0},
      {"device status", {in, 0, 0, 0, 2}, 0, {0, 0}, 2},
      {"clear halt of 0x81", {0x02, 1, 0, 0x81, 0}, 0, {}, 0},
      {"clear halt of 0x83", {0x02, 1, 0, 0x83, 0}, usbip::STATUS_PIPE, {}, 0},
      {"set configuration 1", {0, 9, 1, 0, 0}, 0, {}, 0},
      {"set configuration 2", {0, 9, 2, 0, 0}, usbip::STATUS_PIPE, {}, 0},
      {"set interface 0 alternate 0", {0x01, 11, 0, 0, 0}, 0, {}, 0},
      {"set interface 0 alternate 1", {0x01, 11, 1, 0, 0}, usbip::STATUS_PIPE, {}, 0},
      {"vendor request", {0xc0, 1, 0, 0, 4}, usbip::STATUS_PIPE, {}, 0},
  };
  Client client(server.port(), board->busid());
  ASSERT_TRUE(client.imported());
  uint32_t seqnum = 1;
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.what);
    bool toHost = (c.setup.requestType & in) != 0;
    // The requests towards the board in this table have no data stage, hence a buffer length of 0.
    client.submit(seqnum, toHost ? usbip::DIR_IN : usbip::DIR_OUT, 0, toHost ? c.setup.length : 0,
                  c.setup);
    std::optional<Answer> a = client.answer(toHost);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.command, usbip::RET_SUBMIT);
    EXPECT_EQ(a->header.seqnum, seqnum);
    // The header words are unsigned; the cast brings back the sign of an error status.
    EXPECT_EQ(static_cast<int32_t>(a->header.word[usbip::RET_STATUS]), c.status);
    EXPECT_EQ(a->data.size(), c.length);
    // Bounded by both sizes, so an answer that is too short is reported by the size check above
    // and not read past its end.
    for (size_t k = 0; k < c.data.size() && k < a->data.size(); ++k) {
      EXPECT_EQ(a->data[k], c.data[k]) << "byte " << k;
    }
    ++seqnum;
  }
  client.submit(seqnum, usbip::DIR_IN, 3, 64);
  std::optional<Answer> a = client.answer(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(static_cast<int32_t>(a->header.word[usbip::RET_STATUS]), usbip::STATUS_PIPE)
      << "an endpoint the board does not have";
}

TEST_F(VirtualBoardWire, UnlinksAPendingReadAndOnlyThat) {
  Client client(server.port(), board->busid());
  ASSERT_TRUE(client.imported());
  client.submit(1, usbip::DIR_IN, 1, 64);
  // The read must be pending before the unlink goes out, as the reset status expected below is the
  // one for a read that was still waiting.
  ASSERT_TRUE(board->waitForPendingRead(1));
  client.unlink(2, 1);
  std::optional<Answer> a = client.answer(false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header.command, usbip::RET_UNLINK);
  // The next message being number 2 also shows that the cancelled read got no answer of its own.
  EXPECT_EQ(a->header.seqnum, 2u);
  EXPECT_EQ(static_cast<int32_t>(a->header.word[usbip::UNLINK_STATUS]), usbip::STATUS_CONNRESET);
  // Unlinking what was already answered, or never sent, is answered with 0.
  client.unlink(3, 1);
  a = client.answer(false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header.seqnum, 3u);
  EXPECT_EQ(a->header.word[usbip::UNLINK_STATUS], 0u);
  // The board's next packet goes to the next read, not to the unlinked one.
  client.submit(4, usbip::DIR_IN, 1, 64);
  // The send runs on another thread so that this one is free to collect the answer that completes
  // it. The future's destructor waits for the thread, which keeps the captured reference valid
  // even if an assertion leaves the test early.
  auto sent = std::async(std::launch::async, [&] { return board->send(1, Bytes{7, 7}); });
  a = client.answer(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header.seqnum, 4u);
  EXPECT_EQ(a->data, (Bytes{7, 7}));
  EXPECT_TRUE(sent.get());
}

TEST_F(VirtualBoardWire, ImportsOnlyAPresentDeviceAndOneHostAtATime) {
  EXPECT_FALSE(Client(server.port(), "9-9").imported()) << "no such device";
  // Held in an optional so that reset() can close the connection at a chosen point, and built in
  // place because a copy would share the descriptor that the destructor closes.
  std::optional<Client> first(std::in_place, server.port(), board->busid());
  ASSERT_TRUE(first->imported());
  // A second import waits for the first connection to go; ending it lets the second in.
  auto second = std::async(std::launch::async,
                           [&] { return Client(server.port(), board->busid()).imported(); });
  // Still waiting after 20 ms means the second import was neither granted nor refused while the
  // first was held.
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  // Two imports were granted on this board; the request for the unknown bus id does not count.
  EXPECT_EQ(board->importCount(), 2u);
  board->unplug();
  EXPECT_FALSE(Client(server.port(), board->busid()).imported()) << "the board is away";
  board->plugIn();
  EXPECT_TRUE(Client(server.port(), board->busid()).imported());
}

TEST_F(VirtualBoardWire, APacedBoardCarriesEveryPacketOnItsFrames) {
  board->setPace(vboard::Pace::FullSpeed);
  Client client(server.port(), board->busid());
  ASSERT_TRUE(client.imported());
  // Twenty packets: more than one frame holds, so the write cannot end within 1 ms.
  Bytes data(20 * 64);
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k);
  auto start = std::chrono::steady_clock::now();
  client.submit(1, usbip::DIR_OUT, 2, static_cast<uint32_t>(data.size()), {}, data);
  std::optional<Answer> a = client.answer(false);
  ASSERT_TRUE(a);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
  EXPECT_EQ(a->header.word[usbip::RET_ACTUAL_LENGTH], data.size());
  EXPECT_EQ(board->takeBulk(data.size()), data);
  // A read on the same bus: the board's bytes reach it whole, and the board's send ends
  // once the bus has carried them.
  client.submit(2, usbip::DIR_IN, 1, 64);
  auto sent = std::async(std::launch::async, [&] { return board->send(1, Bytes{1, 2, 3}); });
  a = client.answer(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header.seqnum, 2u);
  EXPECT_EQ(a->data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(sent.get());
  vboard::PaceCounts counts = board->paceCounts();
  // Twenty packets of the write and one for the 3-byte read.
  EXPECT_EQ(counts.packets, 21u);
  // A full-speed frame carries at most 19 bulk packets of 64 bytes, so the twenty of the write
  // need a second frame.
  EXPECT_GE(counts.busyFrames, 2u);
  // Two full frames would take 38 packets, and only 21 were sent.
  EXPECT_LE(counts.fullFrames, 1u);
}

// The bus ids of the server's device list, in its order; nothing when no list came.
std::optional<std::vector<std::string>> listedBusids(uint16_t port) {
  int fd = sockets::connectTo("127.0.0.1", std::to_string(port));
  if (fd < 0) return std::nullopt;
  sockets::setReceiveTimeout(fd, 5000);
  uint8_t request[usbip::OP_HEADER_SIZE];
  usbip::putOpHeader(request, {usbip::PROTOCOL_VERSION, usbip::OP_REQ_DEVLIST, 0});
  // The reply's header is followed by a 4-byte big-endian count of devices.
  uint8_t head[usbip::OP_HEADER_SIZE + 4];
  std::optional<std::vector<std::string>> busids;
  if (sockets::sendAll(fd, request, sizeof request) && sockets::receiveAll(fd, head, sizeof head)) {
    // Set before any record is read, so a valid list with no devices comes back as an empty vector
    // and not as nullopt.
    busids.emplace();
    for (uint32_t k = getBe32(head + usbip::OP_HEADER_SIZE); k > 0; --k) {
      uint8_t record[usbip::DEVICE_RECORD_SIZE];
      if (!sockets::receiveAll(fd, record, sizeof record)) return std::nullopt;
      usbip::DeviceRecord device = usbip::getDeviceRecord(record);
      // The interface records stand between one device and the next. They are read and dropped to
      // reach the following device record.
      Bytes interfaces(device.numInterfaces * usbip::INTERFACE_RECORD_SIZE);
      if (!sockets::receiveAll(fd, interfaces.data(), interfaces.size())) return std::nullopt;
      busids->push_back(device.busid);
    }
  }
  ::close(fd);
  return busids;
}

TEST_F(VirtualBoardWire, ListsADeviceOnlyWhileNoHostHoldsItImported) {
  using List = std::vector<std::string>;
  // Added while the server is already running; the list is expected to show it after the first
  // device.
  vboard::Device& other = server.addDevice();
  const List both = {board->busid(), other.busid()};
  EXPECT_EQ(listedBusids(server.port()), both);
  {
    Client client(server.port(), board->busid());
    ASSERT_TRUE(client.imported());
    // As the kernel's usbipd does: a driver that lists again for each pipe finds no board.
    EXPECT_EQ(listedBusids(server.port()), List{other.busid()}) << "imported, so left out";
  }
  // The client's socket is closed by now, but the server notices that in its own time, so listing
  // at once could still miss the board.
  ASSERT_TRUE(board->waitForRelease());
  EXPECT_EQ(listedBusids(server.port()), both) << "listed again once the host let go";
  board->unplug();
  EXPECT_EQ(listedBusids(server.port()), List{other.busid()}) << "away after a reset";
}

// A block as the host lays it out: header packet, then 64-byte continuations.
Bytes blockPackets(uint32_t address, const Bytes& data) {
  Bytes packets(64, 0);
  putLe32(packets.data(), address);
  putLe32(packets.data() + 4, static_cast<uint32_t>(data.size()));
  // The first packet has 8 bytes of address and length, which leaves room for 56 of data. An empty
  // block is this packet alone, with length 0.
  std::copy(data.begin(), data.begin() + std::min<size_t>(data.size(), 56), packets.begin() + 8);
  // For 121 bytes: 56 go in the header packet, 64 in the first continuation and 1 in the second,
  // whose other 63 bytes stay filler.
  for (size_t at = 56; at < data.size(); at += 64) {
    Bytes packet(64, 0xcc);  // filler after the block's last byte
    std::copy(data.begin() + static_cast<ptrdiff_t>(at),
              data.begin() + static_cast<ptrdiff_t>(std::min(at + 64, data.size())),
              packet.begin());
    packets.insert(packets.end(), packet.begin(), packet.end());
  }
  return packets;
}

TEST_F(VirtualBoardWire, ReassemblesBlocksOfEveryShape) {
  Client client(server.port(), board->busid());
  ASSERT_TRUE(client.imported());
  uint32_t seqnum = 1;
  // Sizes on either side of the packet edges: 56 fills the header packet and 57 needs a second,
  // 120 fills that one and 121 needs a third. 4096 bytes take 65 packets.
  for (size_t length : {0, 1, 56, 57, 120, 121, 4096}) {
    SCOPED_TRACE(length);
    Bytes data(length);
    for (size_t k = 0; k < length; ++k) data[k] = static_cast<uint8_t>(k * 7 + length);
    Bytes packets = blockPackets(0x1000, data);
    client.submit(seqnum, usbip::DIR_OUT, 2, static_cast<uint32_t>(packets.size()), {}, packets);
    ASSERT_TRUE(client.answer(false));
    ++seqnum;
    std::optional<vboard::Block> block = vboard::receiveBlock(*board);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->address, 0x1000u);
    EXPECT_EQ(block->data, data);
    // Filler left in the queue would be read as the header of the next block.
    EXPECT_EQ(board->unreadBytes(2), 0u) << "the block's packets were all taken";
  }
}

struct PacketCase {
  const char* what;
  std::vector<uint32_t> submits;  // lengths of the host's writes on endpoint 2, in order
  std::vector<size_t> packets;    // the packets the board takes, in order
};

TEST_F(VirtualBoardWire, ALongWriteReachesTheBoardAsTheBusCarriesIt) {
  // For example, 200 bytes travel as three packets of 64 and one of 8, and 4160 bytes as exactly
  // 65 full ones.
  const PacketCase cases[] = {
      {"full packets and a short last one", {200}, {64, 64, 64, 8}},
      {"a multiple of the packet size ends without a zero-length packet", {128}, {64, 64}},
      {"a write of no bytes is a zero-length packet", {0}, {0}},
      {"a short write is never joined to the next", {10, 64, 3}, {10, 64, 3}},
      {"a whole page block in one write", {4160}, std::vector<size_t>(65, 64)},
  };
  Client client(server.port(), board->busid());
  ASSERT_TRUE(client.imported());
  uint32_t seqnum = 1;
  // Runs on across writes and cases, wrapping at 256, so bytes that are lost, repeated or swapped
  // between neighbouring writes show up in the comparison.
  uint8_t fill = 0;
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sent;
    for (uint32_t length : c.submits) {
      Bytes data(length);
      for (uint8_t& byte : data) byte = fill++;
      sent.insert(sent.end(), data.begin(), data.end());
      client.submit(seqnum, usbip::DIR_OUT, 2, length, {}, data);
      std::optional<Answer> a = client.answer(false);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->header.seqnum, seqnum++);
      EXPECT_EQ(a->header.word[usbip::RET_STATUS], 0u);
      EXPECT_EQ(a->header.word[usbip::RET_ACTUAL_LENGTH], length) << "the whole write was taken";
    }
    Bytes received;
    for (size_t expected : c.packets) {
      std::optional<Bytes> packet = board->takePacket(2, 1s);
      // A zero-length packet arrives as an empty Bytes inside a filled optional, which differs
      // from no packet at all.
      ASSERT_TRUE(packet);
      EXPECT_EQ(packet->size(), expected);
      received.insert(received.end(), packet->begin(), packet->end());
    }
    EXPECT_EQ(received, sent);
    EXPECT_FALSE(board->takePacket(2, 0ms)) << "no packet more";
  }
  // Byte reads run across the packets of a write, and leave the rest of one to the next.
  client.submit(seqnum, usbip::DIR_OUT, 2, 100, {}, Bytes(100, 0x5a));
  ASSERT_TRUE(client.answer(false));
  // The 100 bytes travel as packets of 64 and 36. Taking 70 uses up the first and 6 bytes of the
  // second, so the next packet read gets the remaining 30.
  EXPECT_EQ(board->takeBulk(70), Bytes(70, 0x5a));
  EXPECT_EQ(board->takePacket(2), Bytes(30, 0x5a));
}

TEST_F(VirtualBoardWire, ADownloadKeepsItsOrderAndItsLastWordAtEachAddress) {
  Client client(server.port(), board->busid());
  ASSERT_TRUE(client.imported());
  Bytes stream;
  for (const auto& [address, data] :
       std::vector<std::pair<uint32_t, Bytes>>{{0x9D001000, Bytes(100, 0x11)},
                                               {0x9D000000, Bytes{1, 2, 3}},
                                               {0x9D001002, Bytes{0x22}},
                                               {0, Bytes{}}}) {
    // The four blocks make 2, 1, 1 and 1 packets and go out as a single write of 320 bytes, so the
    // board must find the block borders from the lengths alone. The empty block comes last and
    // ends the download.
    Bytes packets = blockPackets(address, data);
    stream.insert(stream.end(), packets.begin(), packets.end());
  }
  client.submit(1, usbip::DIR_OUT, 2, static_cast<uint32_t>(stream.size()), {}, stream);
  ASSERT_TRUE(client.answer(false));
  std::optional<vboard::MemoryMap> memory = vboard::receiveDownload(*board);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->arrivals(), (std::vector<vboard::BlockArrival>{
                                    {0x9D001000, 100}, {0x9D000000, 3}, {0x9D001002, 1}, {0, 0}}));
  // The third block wrote 0x22 at offset 2, over a byte of the first block, and the later arrival
  // wins.
  EXPECT_EQ(memory->read(0x9D001000, 4), (Bytes{0x11, 0x11, 0x22, 0x11}));
  EXPECT_EQ(memory->read(0x9CFFFFFF, 3), (Bytes{0xff, 1, 2})) << "unwritten bytes read blank";
  // 100 and 3 bytes; the overwritten address counts once, and the filler after a block's end is
  // not counted.
  EXPECT_EQ(memory->byteCount(), 103u);
}

}  // namespace
