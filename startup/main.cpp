// The entry routine: command line, argument block, then the connection cycle.
#include <cstdio>
#include <cstdlib>

#include "common/messages.h"
#include "platform/console.h"
#include "startup/command_line.h"
#include "startup/connection_cycle.h"
#include "startup/information.h"

int main(int argc, char** argv) {
  platformSetUpConsole();
  consoleTakesUtf8 = platformConsoleIsUtf8();
  switch (informationRequest(argc, argv)) {
    case InformationRequest::Help:
      printHelp();
      return 0;
    case InformationRequest::Version:
      printVersion();
      return 0;
    case InformationRequest::None:
      break;
  }
  int firstArgument = parseCommandLine(argc, argv);
  if (firstArgument < 0) return -1;
  buildArgBlock(argc, argv, firstArgument);
  int status = runConnectionCycle();
  std::fflush(stdout);
  // A download job may still run; it ends with the process.
  std::exit(status);
}
