// Descriptor-based files for the board's file requests. Each descriptor has a text or a
// binary mode: text mode turns CR LF into LF and ends the data at a Ctrl+Z byte on
// reading, and turns LF into CR LF on writing; seek positions always count file bytes.
#pragma once

#include <cstdint>
#include <cstdio>

// Open flags, with the values of the Windows C library's _open flags.
constexpr int FILE_OPEN_RDONLY = 0x0000;
constexpr int FILE_OPEN_WRONLY = 0x0001;
constexpr int FILE_OPEN_RDWR = 0x0002;
constexpr int FILE_OPEN_APPEND = 0x0008;
constexpr int FILE_OPEN_CREAT = 0x0100;
constexpr int FILE_OPEN_TRUNC = 0x0200;
constexpr int FILE_OPEN_BINARY = 0x8000;  // without it the file is in text mode

// Seek origins.
constexpr int32_t FILE_SEEK_SET = 0;
constexpr int32_t FILE_SEEK_CUR = 1;
constexpr int32_t FILE_SEEK_END = 2;

// Confines the names of every later open to a folder: relative names resolve inside it;
// absolute names, and `..` or symbolic links that lead out of it, are refused. nullptr
// lifts it. False when the folder cannot be opened: every name is refused then.
bool platformConfineFiles(const char* folder);

// Opens a file with FILE_OPEN_* flags; a created file may be read and written. Never opens
// the process's own entries of /proc or a descriptor's link (/dev/fd/N, /dev/stdin). Gives
// the new descriptor, or -1.
int platformOpenFile(const char* name, int flags);

// Opens a regular file for reading as a stream, under the rules of platformOpenFile and
// without waiting on a FIFO or a device; nullptr when it cannot be opened or is no regular
// file.
std::FILE* platformOpenRegularFile(const char* name);

// Closes a descriptor; 0, or -1. Standard input, output and error keep their numbers, with
// the null device in their place, so that no later open of the process takes them.
int platformCloseFile(int descriptor);

// Reads up to length bytes; gives the count delivered (after text translation), 0 at the
// end of the data, or -1.
int32_t platformReadFile(int descriptor, void* buffer, uint32_t length);

// Writes length bytes; gives how many of them were written, or -1.
int32_t platformWriteFile(int descriptor, const void* buffer, uint32_t length);

// Moves the position by offset from an origin (FILE_SEEK_*); gives the new position from
// the start of the file, or -1 with the position left where it was.
int32_t platformSeekFile(int descriptor, int32_t offset, int32_t origin);
