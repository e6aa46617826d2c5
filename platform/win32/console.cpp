#include "platform/console.h"

// The Windows console shows the messages in its Japanese code page.
void platformSetUpConsole() {}

bool platformConsoleIsUtf8() {
  return false;
}
