/*
 * Reads the command words in one of two ways, chosen by the name the program was started under.
 * Under its own name the hex file comes from a word; under another name, that name itself gives
 * the hex file's base name. parseCommandLine must run before buildArgBlock, which copies
 * hexBaseName and needs the position that was returned.
 */
#include "startup/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "common/shared_state.h"

const char* const USAGE_TEXT =
    "*** brinehost Ver1.01 ***\n"
    "Usage:\n"
    "  brinehost [-dev] pic32hex [arg1] [arg2] [arg3] [arg4]\n";

namespace {

constexpr std::string_view OWN_NAME = "brinehost";
constexpr std::string_view DEV_WORD = "-dev";

// The own name without an extension of up to three letters: the first '.' among its
// last four characters ends it.
std::string_view cutOwnExtension(std::string_view ownName) {
  // "tool.exe" is searched from position 4 and gives "tool"; "tool.conf" is searched from 5, past
  // its '.', and stays whole.
  size_t tail = ownName.size() < 4 ? 0 : ownName.size() - 4;
  size_t dot = ownName.find('.', tail);
  return dot == std::string_view::npos ? ownName : ownName.substr(0, dot);
}

bool setHexBaseName(std::string_view name) {
  // A longer name would have to be cut, and the watch would look at the wrong file.
  if (name.size() >= HEX_BASE_NAME_SIZE) return false;
  std::copy(name.begin(), name.end(), hexBaseName.begin());
  hexBaseName[name.size()] = '\0';
  return true;
}

int refuse() {
  std::fputs(USAGE_TEXT, stdout);
  return -1;
}

template <size_t N>
void copyField(std::array<uint8_t, N>& field, std::string_view text) {
  // Longer text is cut to the field, and text that fills it has no zero after it.
  size_t length = std::min(text.size(), N);
  std::copy_n(text.begin(), length, field.begin());
}

}  // namespace

bool isOwnNameStart(const char* ownName) {
  return cutOwnExtension(ownName).ends_with(OWN_NAME);
}

int parseCommandLine(int wordCount, const char* const* words) {
  std::string_view ownName = cutOwnExtension(wordCount > 0 ? words[0] : "");
  bool hasDev = wordCount > 1 && words[1] == DEV_WORD;
  if (ownName.ends_with(OWN_NAME)) {
    if (wordCount < 2) return refuse();
    int hexWord = hasDev ? 2 : 1;
    if (hexWord >= wordCount) return -1;
    devMode = hasDev ? 1 : 0;
    std::string_view hexName = words[hexWord];
    // The first '.' ends the name, so "app.v2.hex" gives "app".
    if (!setHexBaseName(hexName.substr(0, hexName.find('.')))) return refuse();
    return hexWord + 1;
  }
  if (!setHexBaseName(ownName)) return refuse();
  devMode = hasDev ? 1 : 0;
  return hasDev ? 2 : 1;
}

void buildArgBlock(int wordCount, const char* const* words, int firstArgument) {
  // Clears the block first, so that short or missing words leave zeros behind them and nothing
  // from an earlier fill.
  argBlock = ArgBlock{};
  copyField(argBlock.programName, hexBaseName.data());
  auto word = [&](int index) -> std::string_view {
    int position = firstArgument + index;
    return position < wordCount ? words[position] : std::string_view{};
  };
  copyField(argBlock.arg1, word(0));
  copyField(argBlock.arg2, word(1));
  copyField(argBlock.arg3, word(2));
  copyField(argBlock.arg4, word(3));
}
