/*
 * Runs the ordinary download code on a hex file without a board and reports what it would send.
 * checkFile puts takePacket in the place of the driver's write and hooks watchRun and tellBadLine
 * into the reading. These collect address ranges, block groups, packet totals and bad lines in
 * file-level state, and the print functions work from that afterwards. The totals are not cleared,
 * so one process makes one check.
 */
#include "startup/hex_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/shared_state.h"
#include "common/wire.h"
#include "download/block_transfer.h"
#include "download/download_job.h"
#include "download/hex_diagnosis.h"
#include "download/image_staging.h"
#include "link/driver_table.h"
#include "platform/files.h"

namespace {

constexpr const char* USAGE = "usage: brinehost --check FILE [BASE]\n";
// One past the last 32-bit address, which is why ends of ranges are kept in 64 bits.
constexpr uint64_t ADDRESS_SPACE_END = uint64_t{1} << 32;

// Address ranges as [start, end), on true addresses, so that a run across the top of the
// address space is two of them.
struct Range {
  uint64_t start;
  uint64_t end;
};

// The image's ranges, kept sorted and merged; more than this many apart are counted only.
constexpr size_t RANGE_LIMIT = 512;
std::array<Range, RANGE_LIMIT> ranges;
size_t rangeCount = 0;
// Bytes of runs that touched no listed range when the list was already full.
uint64_t unlistedBytes = 0;

// A Run lies outside the window, a Page inside it, and an End has length 0.
enum class BlockKind { Run, Page, End };

// Blocks of one kind one after the other, each at the address where the last one ended.
struct BlockGroup {
  BlockKind kind;
  uint32_t start;
  // Wider than start, because a block that reaches the top of the address space ends at 2^32.
  uint64_t end;
  uint32_t blocks;
};

constexpr size_t GROUP_LIMIT = 512;
std::array<BlockGroup, GROUP_LIMIT> groups;
size_t groupCount = 0;
// Blocks that found the group list full; wire.blocks and wire.bytes still include them.
uint32_t unlistedBlocks = 0;

// What a download would put on endpoint 2.
struct Wire {
  uint32_t blocks = 0;
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint32_t packetsOwed = 0;   // continuation packets of the block under way
  bool runAnnounced = false;  // flushRun told of a run outside the window: its block is next
} wire;

uint32_t badLines = 0;

void addRange(uint64_t start, uint64_t end) {
  // Passes over the ranges that end before the new one starts. A range that ends exactly there
  // touches it and is merged.
  size_t at = 0;
  while (at < rangeCount && ranges[at].end < start) ++at;
  // Goes on past the ranges that the new one overlaps or touches; last stays equal to at when
  // there are none.
  size_t last = at;
  while (last < rangeCount && ranges[last].start <= end) ++last;
  if (last > at) {
    // Overlaps or touches ranges at..last-1: one range takes their place.
    Range merged{std::min(start, ranges[at].start), std::max(end, ranges[last - 1].end)};
    // Moves the rest down behind the merged range. With [0,4), [8,12), [20,24) and a new [4,8), at
    // is 0 and last is 2: [0,12) takes index 0, [20,24) moves to index 1, and 2 ranges remain.
    std::copy(ranges.begin() + static_cast<long>(last),
              ranges.begin() + static_cast<long>(rangeCount),
              ranges.begin() + static_cast<long>(at + 1));
    rangeCount -= last - at - 1;
    ranges[at] = merged;
    return;
  }
  if (rangeCount == RANGE_LIMIT) {
    unlistedBytes += end - start;
    return;
  }
  // Copies from the back, since source and destination overlap and a forward copy would overwrite
  // ranges not yet moved.
  std::copy_backward(ranges.begin() + static_cast<long>(at),
                     ranges.begin() + static_cast<long>(rangeCount),
                     ranges.begin() + static_cast<long>(rangeCount + 1));
  ranges[at] = {start, end};
  ++rangeCount;
}

void watchRun(uint32_t address, uint32_t length, bool insideWindow) {
  uint64_t end = uint64_t{address} + length;
  addRange(address, std::min(end, ADDRESS_SPACE_END));
  // A run across the top goes on at address 0: 0x20 bytes at 0xFFFFFFF0 give [0xFFFFFFF0, 2^32)
  // and [0, 0x10).
  if (end > ADDRESS_SPACE_END) addRange(0, end - ADDRESS_SPACE_END);
  wire.runAnnounced = !insideWindow;
}

void addBlock(uint32_t address, uint32_t length) {
  // The announcement is looked at first, because address and length alone do not tell a run from a
  // page. Without one, length 0 marks the end block.
  BlockKind kind = wire.runAnnounced ? BlockKind::Run
                   : length == 0     ? BlockKind::End
                                     : BlockKind::Page;
  // Cleared at once, so that one announcement covers one block.
  wire.runAnnounced = false;
  ++wire.blocks;
  wire.bytes += length;
  if (groupCount > 0) {
    BlockGroup& last = groups[groupCount - 1];
    // A run of 0x100 bytes at 0x1000 and another at 0x1100 become one group of 2 blocks that ends
    // at 0x1200. End blocks are left out, so each has a group of its own.
    if (last.kind == kind && last.end == address && kind != BlockKind::End) {
      last.end += length;
      ++last.blocks;
      return;
    }
  }
  if (groupCount == GROUP_LIMIT) {
    ++unlistedBlocks;
    return;
  }
  groups[groupCount++] = {kind, address, uint64_t{address} + length, 1};
}

// The driver's write as the board takes it: a header, then the continuation packets.
uint32_t takePacket(MPUSB_HANDLE, const void* data, uint32_t length, uint32_t* transferred,
                    uint32_t) {
  *transferred = length;
  ++wire.packets;
  // Continuation packets hold data only, so they are counted off before anything is read as a
  // header.
  if (wire.packetsOwed > 0) {
    --wire.packetsOwed;
    return 1;
  }
  const auto* packet = static_cast<const uint8_t*>(data);
  uint32_t blockLength = getLe32(packet + BLOCK_LENGTH_OFFSET);
  if (blockLength > BLOCK_HEADER_DATA_SIZE) {
    // Rounds up to whole packets: a single byte beyond the header's share owes one more packet. A
    // block that fits in the header packet owes none.
    wire.packetsOwed = static_cast<uint32_t>(
        (blockLength - BLOCK_HEADER_DATA_SIZE + BLOCK_PACKET_SIZE - 1) / BLOCK_PACKET_SIZE);
  }
  addBlock(getLe32(packet + BLOCK_ADDRESS_OFFSET), blockLength);
  // Together with the full count in *transferred, this reports a complete write, so the download
  // code goes on as it would with a board.
  return 1;
}

void tellBadLine(const HexStop& stop, void* name) {
  std::array<char, HEX_DIAGNOSTIC_SIZE> line;
  std::fprintf(stderr, "%s\n", formatHexDiagnostic(static_cast<const char*>(name), stop, line));
  // This count later chooses the form of the report and the exit status.
  ++badLines;
}

const char* plural(uint64_t count) {
  return count == 1 ? "" : "s";
}

void printRanges(const char* name) {
  uint64_t distinct = unlistedBytes;
  // Listed ranges never overlap, so their lengths add up without counting an address twice.
  for (size_t i = 0; i < rangeCount; ++i) distinct += ranges[i].end - ranges[i].start;
  std::printf("%s: %llu data bytes at %llu addresses in %u range%s\n", name,
              static_cast<unsigned long long>(stagedBytes),
              static_cast<unsigned long long>(distinct), static_cast<unsigned>(rangeCount),
              plural(rangeCount));
  for (size_t i = 0; i < rangeCount; ++i) {
    uint64_t length = ranges[i].end - ranges[i].start;
    // The stored end is exclusive and the printed one inclusive: [0x100, 0x180) shows as
    // 0x00000100-0x0000017F with 128 bytes.
    std::printf("  0x%08llX-0x%08llX  %llu byte%s\n",
                static_cast<unsigned long long>(ranges[i].start),
                static_cast<unsigned long long>(ranges[i].end - 1),
                static_cast<unsigned long long>(length), plural(length));
  }
  if (unlistedBytes > 0) {
    std::printf("  and %llu bytes in more ranges than are listed\n",
                static_cast<unsigned long long>(unlistedBytes));
  }
}

// The window's page of a page block.
uint32_t pageOf(uint32_t address) {
  // Pages count from 0 at imageBase, so the result has meaning only for addresses inside the
  // window.
  return (address - imageBase) / static_cast<uint32_t>(IMAGE_PAGE_SIZE);
}

void printPages() {
  uint32_t filled = 0;
  for (size_t i = 0; i < groupCount; ++i) {
    if (groups[i].kind == BlockKind::Page) filled += groups[i].blocks;
  }
  std::printf("window 0x%08X-0x%08X: %u of %u pages filled", imageBase,
              imageBase + static_cast<uint32_t>(IMAGE_WINDOW_SIZE - 1), filled,
              static_cast<unsigned>(IMAGE_PAGE_COUNT));
  const char* separator = ": ";
  for (size_t i = 0; i < groupCount; ++i) {
    if (groups[i].kind != BlockKind::Page) continue;
    // A group of 3 blocks that starts on page 4 prints as "4-6", a single block as its number
    // alone.
    uint32_t first = pageOf(groups[i].start);
    if (groups[i].blocks == 1) {
      std::printf("%s%u", separator, first);
    } else {
      std::printf("%s%u-%u", separator, first, first + groups[i].blocks - 1);
    }
    separator = ", ";
  }
  std::printf("\n");
}

void printBlocks(bool stops) {
  std::printf("%sa download sends %u block%s, %llu data bytes in %llu packet%s of %u bytes%s\n",
              stops ? "before it stops, " : "", wire.blocks, plural(wire.blocks),
              static_cast<unsigned long long>(wire.bytes),
              static_cast<unsigned long long>(wire.packets), plural(wire.packets),
              static_cast<unsigned>(BLOCK_PACKET_SIZE), wire.blocks > 0 ? ":" : "");
  for (size_t i = 0; i < groupCount; ++i) {
    const BlockGroup& group = groups[i];
    if (group.kind == BlockKind::End) {
      std::printf("  0x%08X             the end block (address 0, length 0)\n", group.start);
      continue;
    }
    uint64_t length = group.end - group.start;
    std::printf("  0x%08X-0x%08llX  %llu byte%s in %u block%s: ", group.start,
                static_cast<unsigned long long>(group.end - 1),
                static_cast<unsigned long long>(length), plural(length), group.blocks,
                plural(group.blocks));
    if (group.kind == BlockKind::Run) {
      std::printf("run%s outside the window\n", plural(group.blocks));
    } else if (group.blocks == 1) {
      std::printf("page %u of the window\n", pageOf(group.start));
    } else {
      std::printf("pages %u-%u of the window\n", pageOf(group.start),
                  pageOf(group.start) + group.blocks - 1);
    }
  }
  if (unlistedBlocks > 0) std::printf("  and %u more blocks\n", unlistedBlocks);
}

// The image base that a word names, as a C number (0x9D000000, 2634022912); false when it
// is no 32-bit value.
bool parseBase(const char* word, uint32_t& base) {
  // strtoull tells an overflow through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(word, &end, 0);
  // end == word catches a word without digits, and *end catches text after the number. A minus
  // sign needs its own test, because strtoull accepts it and wraps the value round.
  if (errno != 0 || end == word || *end != '\0' || *word == '-' || value > 0xFFFFFFFFu) {
    return false;
  }
  base = static_cast<uint32_t>(value);
  return true;
}

// Reads the file as a download job does, with the driver's writes taken here.
void checkFile(std::FILE* file, const char* name, HexStop& stop) {
  // A fresh table replaces whatever was there, so that the writes of the download reach takePacket
  // and no driver.
  usbDriver = DriverTable{};
  usbDriver.MPUSBWrite = takePacket;
  transferPass = passGeneration.load();
  runWatcher = watchRun;
  HexReading reading;
  reading.onBadLine = tellBadLine;
  // The context is a plain void pointer, so const is cast away here; tellBadLine puts it back and
  // only reads the name.
  reading.handlerContext = const_cast<char*>(name);
  downloadFile(file, reading, stop);
  // Taken off again, so that watchRun sees the runs of this reading only.
  runWatcher = nullptr;
}

}  // namespace

// Counting the own name and the option, 3 words give the file and a fourth gives the base. The
// status is 0 only for a file read without a bad line; wrong usage and a file that cannot be
// opened give 1 as well.
int runHexCheck(int wordCount, const char* const* words) {
  uint32_t base = CHECK_DEFAULT_BASE;
  if (wordCount < 3 || wordCount > 4) {
    std::fputs(USAGE, stderr);
    return 1;
  }
  if (wordCount == 4 && !parseBase(words[3], base)) {
    std::fprintf(stderr,
                 "brinehost: --check: the image base %s is no 32-bit address, such as 0x%08lX\n%s",
                 words[3], CHECK_DEFAULT_BASE, USAGE);
    return 1;
  }
  const char* name = words[2];
  // Cleared so that the failure told below comes from this open and not from an earlier call.
  errno = 0;
  std::FILE* file = platformOpenRegularFile(name);
  if (file == nullptr) {
    std::fprintf(stderr, "%s: error: cannot be opened: %s\n", name, hexOpenFailure(errno));
    return 1;
  }
  // Must be set before the reading, and pageOf and printPages use the same value afterwards.
  imageBase = base;
  HexStop stop;
  checkFile(file, name, stop);
  std::fclose(file);
  // Ranges and filled pages are printed only for a file without bad lines; the list of blocks
  // follows in both cases.
  if (badLines == 0) {
    printRanges(name);
    printPages();
  } else {
    std::printf(
        "%s: %u bad line%s: a download stops at the first, line %d, and sends no page of "
        "the window and no end block\n",
        name, badLines, plural(badLines), stop.fileLine);
  }
  printBlocks(badLines > 0);
  std::fflush(stdout);
  return badLines == 0 ? 0 : 1;
}
