// What brinehost tells about itself when asked: its help and its version.
#pragma once

enum class InformationRequest { None, Help, Version, List, Check };

// The request of a command line started under the own name with the single word
// "--help" or "-h", "--version" or "-V", "--list", or with "--check" and what follows
// it; None for every other command line, whose words keep their meaning.
InformationRequest informationRequest(int wordCount, const char* const* words);

// Prints the help text on standard output.
void printHelp();

// Prints the version and the driver library that would be loaded, with its own version
// when it loads, on standard output.
void printVersion();
