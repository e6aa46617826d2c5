#include "service/console_service.h"

#include <cstdio>
#include <cstring>

#include "common/wire.h"
#include "link/pipes.h"

ConsoleInput consoleInput = 0;

namespace {
constexpr size_t PRINT_TEXT_LIMIT = PACKET_SIZE - PRINT_TEXT_OFFSET;
}

void takeConsoleInput() {
  consoleInput = platformTakeConsoleInput();
}

int readBoundedLine(std::span<char> line) {
  size_t length = 0;
  int c = std::getchar();
  if (c == EOF) {
    line[0] = '\0';
    return -1;
  }
  // The whole line is read even where it does not fit, so its rest is no next line.
  for (; c != EOF && c != '\n'; c = std::getchar()) {
    if (length + 1 < line.size()) line[length++] = static_cast<char>(c);
  }
  line[length] = '\0';
  return static_cast<int>(length);
}

std::array<uint8_t, KEY_REPLY_SIZE> encodeKeyReply(const KeyEvent& event) {
  std::array<uint8_t, KEY_REPLY_SIZE> reply{};
  putLe16(reply.data(), event.controlKeyState);
  reply[2] = event.keyDown;
  reply[3] = event.virtualKeyCode;
  return reply;
}

void handlePrintRequest(const RequestPacket& packet) {
  std::array<char, PRINT_TEXT_LIMIT + 1> text;
  copyRequestText(packet, PRINT_TEXT_OFFSET, PRINT_TEXT_LIMIT, text);
  // The board's text is never a format: a '%' in it is printed as it is.
  std::printf("%s", text.data());
}

void handleGetsRequest(const RequestPacket&) {
  std::array<char, LINE_BUFFER_SIZE> line;
  platformBeginLineInput(consoleInput);
  readBoundedLine(line);
  platformEndLineInput(consoleInput);
  // The board takes the text up to its first zero byte, which ends the reply.
  size_t length = std::strlen(line.data());
  sendReply(std::span(reinterpret_cast<const uint8_t*>(line.data()), length + 1));
}

void handleKeyRequest(const RequestPacket&) {
  KeyEvent event;
  if (!platformTakeKeyEvent(consoleInput, &event)) event = KeyEvent{};
  sendReply(encodeKeyReply(event));
}

void handleFlushRequest(const RequestPacket&) {
  std::fflush(stdout);
}
