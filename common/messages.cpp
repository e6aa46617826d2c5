/*
 * Holds a fixed table of messages in three forms and writes one of them to standard output. A
 * second table, chosenForms, keeps the form picked for each message; printMessage looks there
 * first and falls back to the code page 932 bytes while the entry is empty. Both tables are
 * indexed by the numeric value of Message, so the rows of MESSAGES must keep the enum's order.
 */
#include "common/messages.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// The code page 932 forms are escapes, so no compiler character set setting can alter them.
constexpr std::array<MessageText, MESSAGE_COUNT> MESSAGES = {{
    {"The driver library mpusbapi cannot be loaded.\n", "[mpusbapi.dll]がロード出来ません\n",
     "\x5b\x6d\x70\x75\x73\x62\x61\x70\x69\x2e\x64\x6c\x6c\x5d\x82\xaa\x83\x8d\x81\x5b\x83\x68\x8f"
     "\x6f\x97\x88\x82\xdc\x82\xb9\x82\xf1\x0a"},
    {"An entry point of the driver library mpusbapi is missing; check the library.\n",
     "DLL関数のアドレス取得に失敗しましたmpusbapi.dllを確認してください。\n",
     "\x44\x4c\x4c\x8a\xd6\x90\x94\x82\xcc\x83\x41\x83\x68\x83\x8c\x83\x58\x8e\xe6\x93\xbe\x82\xc9"
     "\x8e\xb8\x94\x73\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x6d\x70\x75\x73\x62\x61\x70\x69\x2e\x64\x6c"
     "\x6c\x82\xf0\x8a\x6d\x94\x46\x82\xb5\x82\xc4\x82\xad\x82\xbe\x82\xb3\x82\xa2\x81\x42\x0a"},
    {"The board's endpoints could not be opened.\n", "エンドポイントがオープンできませんでした。\n",
     "\x83\x47\x83\x93\x83\x68\x83\x7c\x83\x43\x83\x93\x83\x67\x82\xaa\x83\x49\x81\x5b\x83\x76\x83"
     "\x93\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81\x42\x0a"},
    {"The hex file (%s) cannot be opened.\n", "ヘキサファイル(%s)がオープンできません。\n",
     "\x83\x77\x83\x4c\x83\x54\x83\x74\x83\x40\x83\x43\x83\x8b\x28\x25\x73\x29\x82\xaa\x83\x49\x81"
     "\x5b\x83\x76\x83\x93\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42\x0a"},
    {"The SVF file (%s) cannot be opened.\n", "SVFファイル(%s)がオープンできません。\n",
     "\x53\x56\x46\x83\x74\x83\x40\x83\x43\x83\x8b\x28\x25\x73\x29\x82\xaa\x83\x49\x81\x5b\x83\x76"
     "\x83\x93\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42\x0a"},
    {"The folder for the board's files (%s) cannot be opened; every file request is refused.\n",
     "ボードのファイル用フォルダ(%s)がオープンできません。ファイル要求はすべて拒否します。\n",
     "\x83\x7b\x81\x5b\x83\x68\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x97\x70\x83\x74\x83\x48\x83"
     "\x8b\x83\x5f\x28\x25\x73\x29\x82\xaa\x83\x49\x81\x5b\x83\x76\x83\x93\x82\xc5\x82\xab\x82\xdc"
     "\x82\xb9\x82\xf1\x81\x42\x83\x74\x83\x40\x83\x43\x83\x8b\x97\x76\x8b\x81\x82\xcd\x82\xb7\x82"
     "\xd7\x82\xc4\x8b\x91\x94\xdb\x82\xb5\x82\xdc\x82\xb7\x81\x42\x0a"},
}};

// Empty until the entry routine has chosen.
std::array<std::array<char, MESSAGE_FORM_SIZE>, MESSAGE_COUNT> chosenForms{};

}  // namespace

const MessageText& messageText(Message message) {
  return MESSAGES[static_cast<size_t>(message)];
}

bool setMessageForm(Message message, const char* form) {
  std::array<char, MESSAGE_FORM_SIZE>& chosen = chosenForms[static_cast<size_t>(message)];
  size_t length = std::strlen(form);
  // An empty form is refused as well, since an empty entry is the mark for "not chosen". At most
  // 191 bytes fit into the 192, which leaves room for the terminating zero that length + 1 copies
  // along.
  if (length == 0 || length >= chosen.size()) return false;
  std::memcpy(chosen.data(), form, length + 1);
  return true;
}

void printMessage(Message message, const char* name) {
  const std::array<char, MESSAGE_FORM_SIZE>& chosen = chosenForms[static_cast<size_t>(message)];
  const char* form = chosen[0] != '\0' ? chosen.data() : messageText(message).cp932;
  // '%' is no trail byte of code page 932, Shift_JIS or EUC-JP, so the marker is found in
  // every form.
  const char* marker = std::strstr(form, "%s");
  // A message without the marker ignores name.
  if (marker == nullptr) {
    std::fputs(form, stdout);
    return;
  }
  // The form goes out in pieces and is never used as a printf format, so a '%' in the name prints
  // as it is. With "a.hex" the English hex file message gives 14 bytes up to the marker, then the
  // name, then the rest from two bytes further on, past the "%s".
  std::fwrite(form, 1, static_cast<size_t>(marker - form), stdout);
  std::fputs(name != nullptr ? name : "", stdout);
  std::fputs(marker + 2, stdout);
}
