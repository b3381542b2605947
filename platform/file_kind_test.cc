/*
 * Builds one entry of nearly every kind in a scratch directory and checks what KindOfFile says of
 * each, directly or through symbolic links. The process id in the directory's name keeps
 * concurrent runs apart. No case covers an unreadable file on disk; that kind is only passed to
 * IsNoFile.
 */
#include "platform/file_kind.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(FileKindTest, EachKindIsToldWithoutOpeningIt) {
  const fs::path dir = fs::temp_directory_path() / ("file-kind-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "regular") << "bytes";
  fs::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A link's target need not exist when the link is made, and a relative one is looked up from the
  // link's own directory, so these two close a loop.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("regular", dir / "to-regular");
  fs::create_symlink("nowhere", dir / "dangling");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "socket").string();
  // Strictly less, because the copy below also takes the closing zero byte.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding is what creates the socket's entry on disk.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* name;
    FileKind kind;
  } cases[] = {
      {"regular", FileKind::kRegular},
      {"to-regular", FileKind::kRegular},
      {"missing", FileKind::kMissing},
      {"dangling", FileKind::kMissing},
      {"regular/below", FileKind::kMissing},
      {"directory", FileKind::kDirectory},
      {"fifo", FileKind::kFifo},
      {"loop-a", FileKind::kSymlinkLoop},
      {"zero", FileKind::kDevice},
      {"socket", FileKind::kSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOfFile((dir / c.name).string()), c.kind);  // a FIFO would block an open
  }
  EXPECT_TRUE(IsNoFile(FileKind::kFifo));
  EXPECT_FALSE(IsNoFile(FileKind::kUnreadable));
  EXPECT_EQ(DescribeFileKind(FileKind::kFifo), "a named pipe (FIFO)");
  ::close(sock);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
