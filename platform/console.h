// The console: encoding of the host's messages.
#pragma once

// Prepares the console once at start: the locale's character type on POSIX.
void platformSetUpConsole();

// True when messages are to be written as UTF-8, false for code page 932 bytes.
bool platformConsoleIsUtf8();
