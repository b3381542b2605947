#include "reform/testing/e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "btrlib/btrlib.h"
#include "platform/names.h"
#include "recmgr/resident.h"
#include "reform/history_definition.h"
#include "rmcall/definition_layout.h"
#include "rmcall/little_endian.h"

namespace reform::testing {
namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + " (status " + std::to_string(BtrStatus) + ")");
}

ProgramResult Reap(pid_t pid, ProgramResult result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Gives up every capability, for good (an exec does not give them back to root), so that file
// permissions hold for this process while it stays root and can reach every file it could.
bool DropRootPowers() {
  constexpr unsigned long kKeepNoPowers =
      SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED;
  if (::prctl(PR_SET_SECUREBITS, kKeepNoPowers) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// Only async-signal-safe calls between fork and exec: the parent runs the record manager's
// flusher thread.
[[noreturn]] void ExecIn(const fs::path& dir, const std::string& program,
                         const std::vector<std::string>& args, int in, int out, int err,
                         rlim_t fileSizeLimit = RLIM_INFINITY, bool unprivileged = false) {
  // As root the program runs without the powers that let root pass over permissions, or as
  // the user nobody where those cannot be given up.
  if (unprivileged && ::geteuid() == 0 && !DropRootPowers()) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(127);
    }
  }
  if (fileSizeLimit != RLIM_INFINITY) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
  }
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "reform_e2e_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path ScratchDir::Find(const std::string& name) const {
  const platform::ResolvedName resolved = platform::ResolveName((path_ / name).string());
  return resolved.exists ? fs::path(resolved.path) : path_ / name;
}

std::vector<std::string> ScratchDir::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

ProgramResult RunLimited(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& dir, const std::string& input, rlim_t fileSizeLimit,
                         bool unprivileged = false) {
  // Output goes to files beside the directory, so the program sees only its own files.
  ScratchDir io;
  WriteBytes(io / "in", input);
  const int in = ::open((io / "in").c_str(), O_RDONLY);
  const int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) ExecIn(dir, program, args, in, out, err, fileSizeLimit, unprivileged);
  ::close(in);
  ::close(out);
  ::close(err);
  if (pid < 0) throw std::runtime_error("fork failed");
  ProgramResult result = Reap(pid, {});
  result.out = ReadBytes(io / "out");
  result.err = ReadBytes(io / "err");
  return result;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& dir, const std::string& input) {
  return RunLimited(program, args, dir, input, RLIM_INFINITY);
}

ProgramResult RunWithFileSizeLimit(const std::string& program, const fs::path& dir,
                                   std::size_t bytes) {
  return RunLimited(program, {}, dir, "", static_cast<rlim_t>(bytes));
}

ProgramResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args,
                                   const fs::path& dir, std::size_t bytes) {
  return RunLimited(program, args, dir, "", static_cast<rlim_t>(bytes));
}

ProgramResult RunUnprivileged(const std::string& program, const std::vector<std::string>& args,
                              const fs::path& dir, const std::string& input) {
  return RunLimited(program, args, dir, input, RLIM_INFINITY, true);
}

namespace {

// Appends what `fd` delivers to `into` until it ends, or until `into` holds `upTo` bytes.
void ReadInto(int fd, std::string& into, std::size_t upTo = std::string::npos) {
  char chunk[4096];
  while (into.size() < upTo) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or EIO once a terminal's last writer is gone
    into.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

ProgramResult SignalAfterOutput(const std::string& program, const fs::path& dir, std::size_t bytes,
                                int signal) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  ScratchDir io;
  const int null = ::open("/dev/null", O_RDWR);
  const int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    ExecIn(dir, program, {}, null, pipeFds[1], err);
  }
  ::close(pipeFds[1]);
  ::close(null);
  ::close(err);
  ProgramResult result;
  ReadInto(pipeFds[0], result.out, bytes);
  ::kill(pid, signal);
  if (signal != SIGKILL) ReadInto(pipeFds[0], result.out);
  ::close(pipeFds[0]);
  result = Reap(pid, result);
  result.err = ReadBytes(io / "err");
  return result;
}

ProgramResult KillAfterOutput(const std::string& program, const fs::path& dir, std::size_t bytes) {
  return SignalAfterOutput(program, dir, bytes, SIGKILL);
}

ProgramResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                            const fs::path& dir, bool stdoutToo, const std::string& input) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  ScratchDir io;
  WriteBytes(io / "in", input);
  const int in = ::open((io / "in").c_str(), O_RDONLY);
  const int out =
      stdoutToo ? slave : ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ExecIn(dir, program, args, in, out, slave);
  }
  ::close(in);
  if (out != slave) ::close(out);
  ::close(slave);
  if (pid < 0) throw std::runtime_error("fork failed");
  ProgramResult result;
  ReadInto(master, result.err);
  ::close(master);
  result = Reap(pid, result);
  if (!stdoutToo) result.out = ReadBytes(io / "out");
  return result;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               const fs::path& dir) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const int out = ::open((io_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((io_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pipeFds[1]);
    ExecIn(dir, program, args, pipeFds[0], out, err);
  }
  ::close(pipeFds[0]);
  ::close(out);
  ::close(err);
  input_ = pipeFds[1];
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

RunningProgram::~RunningProgram() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Reap(pid_, {});
  }
}

bool RunningProgram::WaitUntilItHolds(const std::string& suffix) const {
  const fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      const std::string target = fs::read_symlink(entry.path(), error).string();
      if (!error && target.size() >= suffix.size() &&
          target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
    ::usleep(10'000);
  }
  return false;
}

ProgramResult RunningProgram::FinishInput(const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(input_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(input_);
  input_ = -1;
  ProgramResult result = Reap(pid_, {});
  pid_ = -1;
  result.out = ReadBytes(io_ / "out");
  result.err = ReadBytes(io_ / "err");
  return result;
}

ProgramResult RunWithOutputClosed(const std::string& program, const fs::path& dir) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  ::close(pipeFds[0]);
  ScratchDir io;
  const int null = ::open("/dev/null", O_RDONLY);
  const int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The test process itself must survive writing nothing to that pipe; only the child writes.
  const pid_t pid = ::fork();
  if (pid == 0) ExecIn(dir, program, {}, null, pipeFds[1], err);
  ::close(pipeFds[1]);
  ::close(null);
  ::close(err);
  ProgramResult result = Reap(pid, {});
  result.err = ReadBytes(io / "err");
  return result;
}

std::string ScriptFromGuide(const fs::path& guide, const std::string& begin, const std::string& end,
                            const std::string& preamble, const fs::path& cdTo) {
  const std::string text = ReadBytes(guide);
  const std::size_t from = text.find("<!-- " + begin + " -->");
  const std::size_t to = text.find("<!-- " + end + " -->");
  if (from == std::string::npos || to == std::string::npos) return "exit 99\n";
  std::string script = preamble;
  for (std::size_t at = from; at < to;) {
    const std::size_t stop = text.find('\n', at);
    const std::string line = text.substr(at, stop - at);
    at = stop + 1;
    if (!line.starts_with("    ")) continue;  // code is indented
    std::string code = line.substr(4);
    const std::size_t name = code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_");
    if (name != 0 && name != std::string::npos && code[name] == '=') continue;
    if (code.starts_with("cd ")) {
      if (cdTo.empty()) continue;
      // The directory the reader names, up to the end of the line or its "&&".
      const std::size_t cut = code.find(" &&");
      code = "cd '" + cdTo.string() + "'" + (cut == std::string::npos ? "" : code.substr(cut));
    }
    script += code + "\n";
  }
  return script;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

Record MakeRecord(std::size_t length, const std::string& id, uint32_t seed) {
  std::mt19937 rng(seed);
  Record record(length);
  for (uint8_t& byte : record) {
    const uint32_t pick = rng() % 8;
    byte = pick == 0 ? 0x00 : pick == 1 ? 0x20 : pick == 2 ? 0xFF : static_cast<uint8_t>(rng());
  }
  std::memset(record.data(), ' ', 6);
  std::memcpy(record.data(), id.data(), std::min<std::size_t>(id.size(), 6));
  // Fixed1 the most negative value, Text1 ending in blanks.
  std::memset(record.data() + 159, 0, 7);
  record[166] = 0x80;
  std::memset(record.data() + 26, ' ', 10);
  return record;
}

void MakeHistoryFile(const fs::path& path, int16_t recLen, const std::vector<Record>& records,
                     bool duplicateIds) {
  recmgr::MakeResident();
  if (duplicateIds) {
    BtrFileSpec(recLen, 1024, 5, 0, 0, 1, 6, 3, 0);
    BtrAddKeySeg(7, 30, 3, 0);
    BtrAddKeySeg(37, 30, 3, 0);
    BtrAddKeySeg(222, 4, 259, 14);
    BtrAddKeySeg(226, 4, 259, 14);
  } else {
    BuildHistoryFileSpec(recLen);
  }
  std::string name = path.string();
  BtrCreate(name);
  Check(BtrStatus == 0, "create " + path.string());
  name = path.string();
  std::string owner;
  int16_t dataLen = recLen;
  BtrOpen(name, 0, {}, recLen, dataLen, owner);
  Check(BtrStatus == 0, "open " + path.string());
  for (Record record : records) {
    std::string key(255, ' ');
    int16_t length = recLen;
    BtrInsert(name, 0, record, key, length);
    Check(BtrStatus == 0, "insert into " + path.string());
  }
  BtrClose(name);
  Check(BtrStatus == 0, "close " + path.string());
}

std::vector<Record> ReadHistoryFile(const fs::path& path, int16_t recLen) {
  recmgr::MakeResident();
  std::string name = path.string();
  std::string owner;
  int16_t dataLen = recLen;
  BtrOpen(name, 0, {}, recLen, dataLen, owner);
  Check(BtrStatus == 0, "open " + path.string());
  std::vector<Record> records;
  Record record(static_cast<std::size_t>(recLen));
  for (const char* op = "LO";; op = "NX") {
    std::string key(255, ' ');
    BtrGet(name, 0, record, key, "", op);
    if (BtrStatus != 0) break;
    records.push_back(record);
  }
  const int16_t endStatus = BtrStatus;
  BtrClose(name);
  if (endStatus != 9)
    throw std::runtime_error("reading " + path.string() + " ended with status " +
                             std::to_string(endStatus));
  return records;
}

FileShape StatFile(const fs::path& path) {
  recmgr::MakeResident();
  std::string name = path.string();
  std::string owner;
  int16_t dataLen = 0;
  BtrOpen(name, 0, {}, 0, dataLen, owner);
  Check(BtrStatus == 0, "open " + path.string());
  std::vector<uint8_t> buffer(4096);
  int16_t length = 4096;
  std::string key;
  BtrStat(name, buffer, length, key);
  const int16_t status = BtrStatus;
  BtrClose(name);
  BtrStatus = status;
  Check(status == 0, "stat " + path.string());
  FileShape shape;
  shape.recordLength = rmcall::ReadLittle<uint16_t>(buffer, rmcall::kRecordLengthAt);
  shape.keys = rmcall::ReadLittle<uint16_t>(buffer, rmcall::kKeyCountAt);
  shape.records = rmcall::ReadLittle<uint32_t>(buffer, rmcall::kStatRecordsAt);
  return shape;
}

}  // namespace reform::testing
