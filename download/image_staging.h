// Staging of a download: a run of consecutive target bytes, and a 1 MiB picture of target
// memory from imageBase on that goes to the board page by page at the end of the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t IMAGE_WINDOW_SIZE = 0x100000;
constexpr size_t IMAGE_PAGE_SIZE = 4096;
constexpr size_t IMAGE_PAGE_COUNT = IMAGE_WINDOW_SIZE / IMAGE_PAGE_SIZE;
constexpr size_t RUN_CAPACITY = 4096;

// Byte i holds the target byte at imageBase + i; 0xFF where no run put one.
extern std::array<uint8_t, IMAGE_WINDOW_SIZE> ImageWindow;
// The current run: byte i belongs at runAddress + i.
extern std::array<uint8_t, RUN_CAPACITY> RunBuffer;
// Target address of the window's first byte; written only by REQ_DOWNLOAD while no job runs.
extern uint32_t imageBase;
// Target address of the run's first byte; 0 while the run is empty.
extern uint32_t runAddress;
// Bytes in the run, 0 to RUN_CAPACITY.
extern uint32_t runLength;

// The data bytes staged (appendToRun, growRun) since resetImage, for the download's narrative.
extern uint64_t stagedBytes;

// Told of every run that flushRun disposes of, and whether it lies inside the window, so
// that a check can list the image's address ranges; null in a download.
using RunWatcher = void (*)(uint32_t address, uint32_t length, bool insideWindow);
extern RunWatcher runWatcher;

// Fills the window with 0xFF and empties the run.
void resetImage();

// Adds bytes at consecutive addresses from `address` on to the run. A byte that does not
// continue the run, or finds it full, first flushes it and starts a new run. False when
// a flushed run could not be sent.
bool appendToRun(uint32_t address, std::span<const uint8_t> bytes);

// Where `count` bytes at `address` go when they continue the run and fit in it, so that a
// reader can decode them in place; nullptr when they do not (appendToRun then breaks or
// flushes the run). The bytes belong to the run once growRun has added them.
// Inline: the reader asks for every record.
inline uint8_t* runSpaceFor(uint32_t address, uint32_t count) {
  bool continues = runLength != 0 && address == runAddress + runLength;
  return continues && count <= RUN_CAPACITY - runLength ? RunBuffer.data() + runLength : nullptr;
}

// Adds `count` bytes, written where runSpaceFor said, to the run.
inline void growRun(uint32_t count) {
  runLength += count;
  stagedBytes += count;
}

// Copies the run into the window when it lies wholly inside, worked out on true (64-bit)
// addresses, so that neither a run that wraps past 0xFFFFFFFF nor the part of a window
// beyond it can take a byte; otherwise sends the run as one block; then empties the run.
// An empty run is left as it is. False when the job's pass has ended and nothing was sent.
bool flushRun();

// Sends every page of the window that is not all 0xFF as one block, in ascending
// order. False when the job's pass has ended, at the first page that was not sent.
bool sendImagePages();

// Sends the block that ends a download, of address 0 and length 0, when imageBase is not
// 0; its data field holds the first 56 bytes of the RunBuffer. False when the job's pass
// has ended.
bool sendEndBlock();

// The end of the file: flushes the last run, then sends the pages and the end block.
// False at the first of them that could not be sent.
bool finishImage();
