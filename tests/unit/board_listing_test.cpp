// The listing of a driver library without one of its own, as the vendor's DLL is: the
// instances that open, described through the eleven entry points alone.
#include <gtest/gtest.h>

#include <array>

#include "link/board_scan.h"
#include "tests/support/fake_board.h"

namespace {

TEST(BoardListing, WithoutTheDriversListingTheInstancesThatOpenAreListed) {
  fake::FakeBoard& board = fake::installFakeBoard();
  // The second cannot be opened; the count of two stops the scan after the third.
  board.setDevices({{"QUAYLINK one"}, {"QUAYLINK two", {}, false}, {"Other gadget"}, {"QUAYLINK"}},
                   2);
  std::array<MPUSB_BOARD_RECORD, 4> records{};
  ASSERT_EQ(listBoards(records), 2u);
  EXPECT_EQ(records[0].instance, 0u);
  EXPECT_STREQ(records[0].product, "QUAYLINK one");
  EXPECT_EQ(records[1].instance, 2u);
  EXPECT_STREQ(records[1].product, "Other gadget");
  EXPECT_FALSE(isBoardProductText(records[1].product));
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(records[k].state, MPUSB_BOARD_USABLE);
    EXPECT_STREQ(records[k].place, "") << "the eleven do not tell where";
  }
  EXPECT_EQ(board.openHandles(), 0u) << "every probe is closed";
  // Fewer records than boards: as many as fit, and the count of all.
  ASSERT_EQ(listBoards(std::span(records).first(1)), 2u);
  EXPECT_STREQ(records[0].product, "QUAYLINK one");
}

}  // namespace
