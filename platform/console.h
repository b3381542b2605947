// Console output: lines closed by carriage return and line feed on standard output, messages on
// standard error.
//
// Lines go out one by one when standard output is a terminal and in large blocks when it is
// redirected, so that a long run costs few writes. Whatever is buffered goes out before any
// message reaches standard error (so the two streams read in order) and at the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Where console bytes go; a test puts its own behind the console.
class OutputChannel {
 public:
  virtual ~OutputChannel() = default;
  // Writes every byte or returns false.
  virtual bool Write(std::string_view bytes) = 0;
  virtual bool IsTerminal() const = 0;
};

// A POSIX file descriptor (not owned).
class FdChannel : public OutputChannel {
 public:
  explicit FdChannel(int fd) : fd_(fd) {}
  bool Write(std::string_view bytes) override;
  bool IsTerminal() const override;

 private:
  int fd_;
};

class Console {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  // Line by line when `out` is a terminal, in blocks of kBlockSize otherwise.
  Console(OutputChannel& out, OutputChannel& err);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The bytes exactly as given (any byte values), then carriage return and line feed.
  void Line(std::string_view bytes);
  // One message line on standard error, after everything buffered for standard output.
  void Error(std::string_view message);
  // Writes out what is buffered.
  void Flush();
  // True once a write to standard output has failed; later lines are dropped.
  bool OutputFailed() const { return outFailed_; }

 private:
  OutputChannel& out_;
  OutputChannel& err_;
  bool lineByLine_;
  bool outFailed_ = false;
  std::string buffer_;
};

// The process's console on file descriptors 1 and 2.
Console& StandardConsole();

}  // namespace platform
