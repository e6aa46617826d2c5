// The entry routine: command line, argument block, then the connection cycle.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/messages.h"
#include "common/narration.h"
#include "platform/console.h"
#include "platform/files.h"
#include "startup/board_listing.h"
#include "startup/command_line.h"
#include "startup/connection_cycle.h"
#include "startup/hex_check.h"
#include "startup/information.h"

namespace {

// Japanese in a Japanese locale's encoding, or as code page 932 bytes where the Windows
// console's code page is 932; English in every other case and wherever the locale's
// encoding cannot show the Japanese text.
void chooseMessageForms() {
  ConsoleLanguage language = platformConsoleLanguage();
  std::array<char, MESSAGE_FORM_SIZE> encoded;
  for (size_t i = 0; i < MESSAGE_COUNT; ++i) {
    Message message = static_cast<Message>(i);
    const MessageText& text = messageText(message);
    const char* form = text.english;
    if (language == ConsoleLanguage::JapaneseCp932) form = text.cp932;
    if (language == ConsoleLanguage::JapaneseLocale &&
        platformEncodeForConsole(text.utf8, encoded)) {
      form = encoded.data();
    }
    setMessageForm(message, form);
  }
}

}  // namespace

int main(int argc, char** argv) {
  platformSetUpConsole();
  chooseMessageForms();
  verbosity = verbosityOf(std::getenv("BRINEHOST_VERBOSE"));
  errorIsTerminal = platformErrorIsTerminal();
  switch (informationRequest(argc, argv)) {
    case InformationRequest::Help:
      printHelp();
      return 0;
    case InformationRequest::Version:
      printVersion();
      return 0;
    case InformationRequest::List: {
      int status = printBoardList();
      std::fflush(stdout);
      std::exit(status);
    }
    case InformationRequest::Check:
      return runHexCheck(argc, argv);
    case InformationRequest::None:
      break;
  }
  int firstArgument = parseCommandLine(argc, argv);
  if (firstArgument < 0) return -1;
  buildArgBlock(argc, argv, firstArgument);
  // BRINEHOST_FILES confines every file that the board names to one folder.
  const char* filesFolder = std::getenv("BRINEHOST_FILES");
  if (filesFolder != nullptr && !platformConfineFiles(filesFolder)) {
    printMessage(Message::FilesFolderOpenFailed, filesFolder);
  }
  int status = runConnectionCycle();
  std::fflush(stdout);
  // A download job may still run; it ends with the process.
  std::exit(status);
}
