// Last-write times of files, as Windows counts them: 100-nanosecond intervals since 1601.
#pragma once

#include <cstdint>

// Opens an existing file for reading while others may only read it, and gives its
// last-write time; false when it cannot be opened (missing, or held open for writing
// where the system can tell) or its time cannot be read.
bool platformFileWriteTime(const char* path, uint64_t* writeTime);
