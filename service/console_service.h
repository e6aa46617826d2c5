// The board's console: its text on standard output, typed lines and key events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/protocol.h"
#include "platform/console.h"

// A line has at most 67 characters and its terminating zero.
constexpr size_t LINE_BUFFER_SIZE = 68;
constexpr size_t KEY_REPLY_SIZE = 4;

// The standard input handle of the current serveRequests call, used by REQ_KEY.
extern ConsoleInput consoleInput;

// Takes the console input handle; serveRequests calls it once at its start.
void takeConsoleInput();

// Reads one line of standard input without its line end into `line`, with a terminating
// zero; a longer line keeps its first line.size() - 1 characters and the rest of it is
// read and dropped. Gives the line's length, or -1 when input had ended before it.
int readBoundedLine(std::span<char> line);

// The 4 bytes of a KeyReply: control-key state (little-endian), key-down, virtual key.
std::array<uint8_t, KEY_REPLY_SIZE> encodeKeyReply(const KeyEvent& event);

// REQ_PRINT: the text of bytes 1 to 63, unchanged, to standard output.
void handlePrintRequest(const RequestPacket& packet);
// REQ_GETS: one typed line and its zero byte; the zero byte alone once input has ended.
void handleGetsRequest(const RequestPacket& packet);
// REQ_KEY: one event from the console's input, never waiting; four zero bytes if none.
void handleKeyRequest(const RequestPacket& packet);
// REQ_FLUSH: writes out what earlier REQ_PRINT text waits in the stream's buffer.
void handleFlushRequest(const RequestPacket& packet);
