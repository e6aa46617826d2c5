/*
 * Checks the message texts in UTF-8 and code page 932 against each other through iconv, and what
 * printMessage writes to standard output once a file name is put in. Forms set with setMessageForm
 * stay in force between calls, so the test that changes one has to put it back.
 */
#include "common/messages.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

// Converts text between two encodings with the system's iconv.
std::string convert(const std::string& text, const char* from, const char* to) {
  // iconv_open takes the target encoding first, the reverse of this function's own parameter
  // order.
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return "(no converter)";
  std::string input = text;
  std::string output(input.size() * 4 + 4, '\0');
  char* in = input.data();
  char* out = output.data();
  size_t inLeft = input.size();
  size_t outLeft = output.size();
  size_t done = iconv(converter, &in, &inLeft, &out, &outLeft);
  iconv_close(converter);
  if (done == static_cast<size_t>(-1)) return "(not convertible)";
  // outLeft is the room iconv left unused, so this cuts the padding off.
  output.resize(output.size() - outLeft);
  return output;
}

TEST(Messages, CodePage932BytesAreTheTextsOwn) {
  for (Message message :
       {Message::LibraryMissing, Message::EntryPointMissing, Message::PipeOpenFailed,
        Message::HexFileOpenFailed, Message::SvfFileOpenFailed, Message::FilesFolderOpenFailed}) {
    const MessageText& text = messageText(message);
    EXPECT_EQ(convert(text.utf8, "UTF-8", "CP932"), text.cp932) << text.utf8;
  }
}

TEST(Messages, FileNameTakesThePlaceOfTheMarker) {
  testing::internal::CaptureStdout();
  // The name holds a "%d" of its own, which must come out unchanged instead of being read as a
  // format.
  printMessage(Message::HexFileOpenFailed, "50%d.hex");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(convert(printed, "CP932", "UTF-8"), "ヘキサファイル(50%d.hex)がオープンできません。\n");
}

// The chosen form is written, and a form too long for its room leaves the one before.
TEST(Messages, ChosenFormIsWrittenAndAnOverlongOneRefused) {
  ASSERT_TRUE(setMessageForm(Message::SvfFileOpenFailed, "svf %s missing\n"));
  EXPECT_FALSE(
      setMessageForm(Message::SvfFileOpenFailed, std::string(MESSAGE_FORM_SIZE, 'x').c_str()));
  // An empty form is refused too, and the print below shows the first form survived both refusals.
  EXPECT_FALSE(setMessageForm(Message::SvfFileOpenFailed, ""));
  testing::internal::CaptureStdout();
  printMessage(Message::SvfFileOpenFailed, "a.svf");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "svf a.svf missing\n");
  setMessageForm(Message::SvfFileOpenFailed, messageText(Message::SvfFileOpenFailed).cp932);
}

}  // namespace
