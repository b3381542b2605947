/*
 * Gathers output lines in one buffer and hands it to a channel, at once for a terminal and
 * otherwise when a block is full. A failed write sets a flag that stays set and turns later lines
 * into no-ops. Messages flush that buffer first, then go unbuffered to the error channel.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

bool FdChannel::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FdChannel::IsTerminal() const {
  return ::isatty(fd_) == 1;
}

Console::Console(OutputChannel& out, OutputChannel& err)
    : out_(out), err_(err), lineByLine_(out.IsTerminal()) {
  if (!lineByLine_) buffer_.reserve(kBlockSize);
}

Console::~Console() {
  Flush();
}

void Console::Line(std::string_view bytes) {
  if (outFailed_) return;
  buffer_.append(bytes);
  buffer_.append("\r\n");
  if (lineByLine_ || buffer_.size() >= kBlockSize) Flush();
}

void Console::Error(std::string_view message) {
  Flush();
  std::string line(message);
  line.push_back('\n');
  err_.Write(line);  // nowhere left to report a failure of standard error itself
}

void Console::Flush() {
  if (buffer_.empty()) return;
  if (!outFailed_ && !out_.Write(buffer_)) outFailed_ = true;
  buffer_.clear();
}

Console& StandardConsole() {
  static FdChannel out(STDOUT_FILENO);
  static FdChannel err(STDERR_FILENO);
  // Built after both channels and so destroyed before them, which lets its final flush still use
  // them.
  static Console console(out, err);
  return console;
}

}  // namespace platform
