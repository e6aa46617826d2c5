// Run-time loading of shared libraries.
#pragma once

#include <span>

using LibraryHandle = void*;
using LibrarySymbol = void (*)();

// Loads a library by its base name ("mpusbapi"), the system adding prefix and extension
// and searching its usual folders; nullptr when it cannot be loaded.
LibraryHandle platformLoadLibrary(const char* baseName);

// Loads the library of that file path; nullptr when it cannot be loaded.
LibraryHandle platformLoadLibraryFile(const char* path);

// The file name that the system gives a library of that base name ("libmpusbapi.so",
// "mpusbapi.dll"), with a terminating zero; false when it does not fit.
bool platformLibraryFileName(const char* baseName, std::span<char> name);

// The folder of the running executable, without a trailing separator, with a terminating
// zero; false when the system cannot tell or it does not fit.
bool platformExecutableFolder(std::span<char> folder);

// Address of an exported function, or nullptr when the library lacks it.
LibrarySymbol platformFindSymbol(LibraryHandle library, const char* name);

// The file that a loaded library came from, with a terminating zero; false when the
// system cannot tell or it does not fit.
bool platformLibraryPath(LibraryHandle library, std::span<char> path);

// Why the last load failed, as the system words it; "" when it does not say.
const char* platformLibraryError();

// When the last load found a library built for another machine than this program: one
// line that names both and the fix; "" otherwise.
const char* platformLibraryMismatch();

// The library's file name and where the system looks for it, for the help text.
const char* platformLibrarySearchText();
