// The command line: the way of starting, -dev, the hex file's base name and the
// argument block that the board asks for.
#pragma once

#include "common/shared_state.h"

// True when the own name, its extension of up to three letters cut, ends in "brinehost".
bool isOwnNameStart(const char* ownName);

// Sets devMode and hexBaseName from the words (the own name first) and gives the
// position of the first board argument, or -1 when the program must end with status -1
// (the usage text has then been printed where it is owed).
int parseCommandLine(int wordCount, const char* const* words);

// Fills argBlock from hexBaseName and the four words from firstArgument on.
void buildArgBlock(int wordCount, const char* const* words, int firstArgument);

// The banner and usage, as printed when the program is started under its own name alone.
extern const char* const USAGE_TEXT;
