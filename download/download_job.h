// The download job: reads the hex file that a REQ_DOWNLOAD names, stages its data and
// sends it to the board as blocks on bulkOut, on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "common/protocol.h"
#include "download/hex_reader.h"

// Stages and sends the open hex file: the runs outside the window while reading, then the
// window's pages and, when imageBase is not 0, the empty block. Gives 0 when the file was
// read to its end, otherwise the number of the line at which it stopped. `stop` says where
// and why the reading ended; PassEnded also when a block of the end could not be sent.
int32_t downloadFile(std::FILE* file, HexStop& stop);
// The same with the reader's state given: a check names its handler of bad lines there.
int32_t downloadFile(std::FILE* file, HexReading& reading, HexStop& stop);

// The job's body: opens the named regular file (its message when it cannot, or when the
// name is no regular file), downloads it and,
// in devMode, records the hex file's time and clears downloadPending. Gives 0, or the
// line at which it stopped.
int32_t downloadJob(const char* name);

// REQ_DOWNLOAD: has a job run on the request's file name and base, on the job's thread,
// once a running job has stopped (it is told to at once); clears downloadPending. Never
// waits for the running job; a new job's thread is given up to a second to take it.
void handleDownloadRequest(const RequestPacket& packet);

// True once no download job runs or waits to; false when one still does after `timeout`.
bool waitForDownloadJobEnd(std::chrono::milliseconds timeout);
