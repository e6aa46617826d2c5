// The trace file through the system's own calls: each write goes straight to the file,
// so what was written survives whatever becomes of the process afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

// A new, empty file at `path` for writing; -1 with errno set when it cannot be made.
int traceFileCreate(const char* path);
// Writes all `count` bytes, continuing after short writes and interruptions; gives how
// many bytes reached the file (less than count with errno set on a failure).
size_t traceFileWrite(int file, const uint8_t* bytes, size_t count);
// Cuts the file back to `size` bytes, dropping the start of a record that did not fit.
void traceFileTruncate(int file, uint64_t size);
