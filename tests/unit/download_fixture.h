// What the download tests share: a fake board with bulkOut open, hex files made from
// text, records built with their checksums, and the blocks the board received.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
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
