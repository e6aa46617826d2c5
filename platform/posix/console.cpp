#include "platform/console.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>

namespace {
bool consoleIsUtf8 = false;
}

void platformSetUpConsole() {
  std::setlocale(LC_CTYPE, "");
  consoleIsUtf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

bool platformConsoleIsUtf8() {
  return consoleIsUtf8;
}
