// What the download tests share: a fake board with bulkOut open, hex files made from
// text, records built with their checksums, and the blocks the board received.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/shared_state.h"
#include "download/block_transfer.h"
#include "link/driver_table.h"
#include "link/pipes.h"
#include "tests/support/blocks.h"
#include "tests/support/fake_board.h"
#include "tests/support/hex_records.h"

namespace download_test {

using fake::Bytes;
using hex_records::intel;
using hex_records::srec;

// A stream holding `text`, as the job's file would.
inline std::FILE* streamOf(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  return file;
}

// Leaves a file with its image base as a seed for the reader's fuzz target: the base's
// four bytes, least significant first, then the file's text.
inline void writeSeed(const std::string& name, uint32_t base, const std::string& text) {
  std::filesystem::path folder = std::filesystem::path(FUZZ_SEED_DIR) / "hex_download_fuzz";
  std::filesystem::create_directories(folder);
  std::ofstream seed(folder / name, std::ios::binary);
  for (int shift = 0; shift < 32; shift += 8) seed.put(static_cast<char>(base >> shift));
  seed << text;
}

class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    board = &fake::installBoardWithOpenPipes();
    transferPass = passGeneration.load();
    devMode = 0;
  }
  std::vector<blocks::Block> sentBlocks() {
    return blocks::decode(board->writes(fake::Endpoint::Ep2Out));
  }
  fake::FakeBoard* board = nullptr;
};

}  // namespace download_test
