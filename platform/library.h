// Run-time loading of shared libraries.
#pragma once

using LibraryHandle = void*;
using LibrarySymbol = void (*)();

// Loads a library by its base name ("mpusbapi"), the system adding prefix and extension
// and searching its usual folders; nullptr when it cannot be loaded.
LibraryHandle platformLoadLibrary(const char* baseName);

// Address of an exported function, or nullptr when the library lacks it.
LibrarySymbol platformFindSymbol(LibraryHandle library, const char* name);
