// A fuzz target: each input becomes a sequence of BTRV calls on a scratch directory, answered
// by our record manager, in one of two modes the input picks.
//
// The raw mode: operation codes 0 to 50 with the key-only and lock biases and raw 16-bit codes;
// creates with definitions made from the input; extended descriptors; every data buffer an
// exact-size heap allocation, data lengths right, short, negative and past the buffer; key
// buffers of 0 to 256 bytes; position blocks of open files, blank or damaged.
//
// The record mode (record_calls.h): a file with a valid definition made and filled first, then
// calls that fit it, so that the records are written, read, updated and scanned; each input
// ends with the offline check of the file.
//
// Every call is checked not to hand back a data length past its buffer; the sanitizers check the
// rest. Built a second time as the server target (BTRV_FUZZ_SERVER), which needs RECMGR_SERVER
// and makes its files on the server it names, dropping each input's tables after it. See
// docs/durability.md for how to run them.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recmgr/copy_file.h"
#include "recmgr/engine/engine.h"
#include "recmgr/fuzz/fuzz_support.h"
#include "recmgr/fuzz/record_calls.h"
#include "rmcall/btrv.h"
#include "rmcall/little_endian.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMaxCalls = 48;
constexpr std::size_t kMaxDataSize = 1200;
constexpr std::size_t kBlocks = 4;
// Names the calls that take a file name use: relative, so that every file stays in the
// scratch directory whatever the input says.
const char* const kNames[] = {"A.DAT", "b.dat", "C:A.DAT", "A.DAT-wal", ".", "NO\\X.DAT"};

int scratch = -1;  // the scratch directory, the working directory of every call
int home = -1;     // the working directory the fuzzer itself reads and writes its files in

using btrv_fuzz::Fail;

void SetUpScratch() {
  if (scratch >= 0) return;
  char pattern[] = "/tmp/btrv_fuzz_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("no scratch directory");
  scratch = ::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scratch < 0 || home < 0) Fail("cannot open the scratch directory");
  static const std::string path = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  });
}

// Every input starts from an empty directory. A server file's tables go with its link.
void EmptyScratch() {
  if (::fchdir(scratch) != 0) Fail("cannot enter the scratch directory");
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(".", ignored)) {
    std::string why;
    if (entry.is_regular_file(ignored)) static_cast<void>(recmgr::RemoveFile(entry.path(), why));
    fs::remove_all(entry.path(), ignored);
  }
}

void Put16(std::vector<uint8_t>& out, std::size_t at, uint16_t value) {
  rmcall::WriteLittle(out, at, value);
}

// A definition: mostly shaped like one (header, key entries, perhaps a collating sequence),
// sometimes any bytes.
std::vector<uint8_t> MakeDefinition(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 600));
  }
  const auto segments = in.ConsumeIntegralInRange<uint16_t>(0, 6);
  const bool altSeq = in.ConsumeBool();
  std::vector<uint8_t> def(16 + 16 * segments + (altSeq ? 265 : 0), 0);
  const auto recordLength = in.ConsumeIntegralInRange<uint16_t>(0, 600);
  Put16(def, 0, recordLength);
  Put16(def, 2, static_cast<uint16_t>(512 * in.ConsumeIntegralInRange(0, 9)));
  Put16(def, 4, in.ConsumeIntegralInRange<uint16_t>(0, segments + 1));
  for (uint16_t s = 0; s < segments; ++s) {
    const std::size_t at = 16 + 16 * s;
    Put16(def, at, in.ConsumeIntegralInRange<uint16_t>(0, recordLength + 2));
    Put16(def, at + 2, in.ConsumeIntegralInRange<uint16_t>(0, 40));
    Put16(def, at + 4, in.ConsumeIntegral<uint16_t>() & 0x057B);
    def[at + 10] = in.PickValueInArray<uint8_t>({0, 1, 14, 2});
    def[at + 11] = in.ConsumeIntegral<uint8_t>();
  }
  if (altSeq) {
    const std::vector<uint8_t> seq = in.ConsumeBytes<uint8_t>(265);
    std::copy(seq.begin(), seq.end(), def.end() - 265);
  }
  return def;
}

// An extended descriptor: its fields from the input, its length right or wrong.
std::vector<uint8_t> MakeDescriptor(FuzzedDataProvider& in, int16_t op) {
  std::vector<uint8_t> out;
  auto put16 = [&out](uint16_t value) {
    out.resize(out.size() + 2);
    rmcall::WriteLittle(out, out.size() - 2, value);
  };
  if (op == rmcall::kOpInsertExtended) {
    const auto count = in.ConsumeIntegralInRange<uint16_t>(0, 4);
    put16(count);
    for (uint16_t r = 0; r < count; ++r) {
      const auto length = in.ConsumeIntegralInRange<uint16_t>(0, 80);
      put16(length);
      const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(length);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  }
  put16(0);  // the length, set below
  put16(in.ConsumeIntegralInRange<uint16_t>(0, 5));
  put16(in.ConsumeIntegralInRange<uint16_t>(0, 10));
  const auto terms = in.ConsumeIntegralInRange<uint16_t>(0, 3);
  put16(terms);
  for (uint16_t t = 0; t < terms; ++t) {
    out.push_back(in.PickValueInArray<uint8_t>({0, 1, 14, 7}));
    put16(in.ConsumeIntegralInRange<uint16_t>(0, 60));
    const auto length = in.ConsumeIntegralInRange<uint16_t>(0, 9);
    put16(length);
    out.push_back(in.ConsumeIntegralInRange<uint8_t>(0, 7));
    const std::vector<uint8_t> value = in.ConsumeBytes<uint8_t>(length);
    out.insert(out.end(), value.begin(), value.end());
  }
  const auto fields = in.ConsumeIntegralInRange<uint16_t>(0, 3);
  put16(fields);
  for (uint16_t f = 0; f < fields; ++f) {
    put16(in.ConsumeIntegralInRange<uint16_t>(0, 60));
    put16(in.ConsumeIntegralInRange<uint16_t>(0, 60));
  }
  const auto length =
      in.ConsumeBool() ? static_cast<uint16_t>(out.size()) : in.ConsumeIntegral<uint16_t>();
  rmcall::WriteLittle(out, 0, length);
  return out;
}

int16_t PickOp(FuzzedDataProvider& in) {
  const int16_t base = in.ConsumeIntegralInRange<int16_t>(0, 50);
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
      return static_cast<int16_t>(base + rmcall::kBiasKeyOnly);
    case 1:
      return static_cast<int16_t>(
          base +
          in.PickValueInArray<int16_t>({rmcall::kBiasSingleWait, rmcall::kBiasSingleNoWait,
                                        rmcall::kBiasMultipleWait, rmcall::kBiasMultipleNoWait}));
    case 2:
      return in.ConsumeIntegral<int16_t>();
    default:
      return base;
  }
}

bool TakesName(int16_t op) {
  return op == rmcall::kOpOpen || op == rmcall::kOpCreate || op == rmcall::kOpSetDir ||
         op == rmcall::kOpExtend;
}

void RunCalls(FuzzedDataProvider& in) {
  std::array<std::array<uint8_t, rmcall::kPosBlockSize>, kBlocks> blocks{};
  for (auto& block : blocks) block.fill(' ');
  for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
    const int16_t op = PickOp(in);
    auto& block = blocks[in.ConsumeIntegralInRange<std::size_t>(0, kBlocks - 1)];
    if (in.ConsumeIntegralInRange(0, 15) == 0) {  // a damaged position block
      block[in.ConsumeIntegralInRange<std::size_t>(0, block.size() - 1)] ^=
          in.ConsumeIntegral<uint8_t>();
    }

    // The data buffer, an allocation of exactly its size, so that any write past it is caught.
    std::vector<uint8_t> content;
    const int base = op % 50;
    if (base == rmcall::kOpCreate || base == rmcall::kOpAddIndex) {
      content = MakeDefinition(in);
    } else if ((base >= rmcall::kOpGetNextExtended && base <= rmcall::kOpInsertExtended) &&
               in.ConsumeBool()) {
      content = MakeDescriptor(in, static_cast<int16_t>(base));
    }
    std::size_t size = content.size();
    if (size == 0 || in.ConsumeIntegralInRange(0, 3) == 0) {
      size = in.ConsumeIntegralInRange<std::size_t>(0, kMaxDataSize);
    }
    const auto data = std::make_unique<uint8_t[]>(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = i < content.size() ? content[i] : 0x20;
    int16_t dataLen = 0;
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        dataLen = static_cast<int16_t>(std::min<std::size_t>(size, 32767));  // right
        break;
      case 1:
        dataLen = static_cast<int16_t>(
            in.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(size, 32767)));
        break;
      case 2:
        dataLen = in.ConsumeIntegralInRange<int16_t>(-32768, -1);  // negative
        break;
      default:
        dataLen = static_cast<int16_t>(
            std::min<std::size_t>(size + in.ConsumeIntegralInRange<std::size_t>(1, 500), 32767));
        break;
    }
    if (base == rmcall::kOpCreate || base == rmcall::kOpAddIndex) {
      dataLen = static_cast<int16_t>(std::min<std::size_t>(content.size(), size));
    }

    // The key buffer, 0 to 256 bytes; a name where the call takes one.
    const std::size_t keySize = in.ConsumeIntegralInRange<std::size_t>(0, 256);
    const auto key = std::make_unique<uint8_t[]>(keySize);
    if (TakesName(static_cast<int16_t>(base))) {
      std::string name = in.PickValueInArray(kNames);
      name += ' ';
      for (std::size_t i = 0; i < keySize; ++i)
        key[i] = i < name.size() ? static_cast<uint8_t>(name[i]) : 0x20;
    } else {
      const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(keySize);
      for (std::size_t i = 0; i < keySize; ++i) key[i] = i < bytes.size() ? bytes[i] : 0;
    }
    const int16_t keyNum = in.ConsumeBool() ? in.ConsumeIntegralInRange<int16_t>(-5, 8)
                                            : in.ConsumeIntegral<int16_t>();

    static_cast<void>(
        btrv_fuzz::Call(op, block, {data.get(), size}, dataLen, {key.get(), keySize}, keyNum));
    if (::fchdir(scratch) != 0) Fail("cannot return to the scratch directory");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef BTRV_FUZZ_SERVER
  const char* server = std::getenv("RECMGR_SERVER");
  if (server == nullptr || *server == '\0') {
    Fail("the server target needs RECMGR_SERVER (and PGPASSFILE) to name a throwaway server");
  }
#else
  ::unsetenv("RECMGR_SERVER");  // every file of this target is local
#endif
  btrv_fuzz::StartTally();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  SetUpScratch();
  EmptyScratch();
  FuzzedDataProvider in(bytes, size);
  {
    recmgr::Engine engine;
    rmcall::Install(&engine);
    // One input in four takes the raw path.
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
      RunCalls(in);
    } else {
      btrv_fuzz::RunRecordCalls(in);
    }
    rmcall::Install(nullptr);
  }
#ifdef BTRV_FUZZ_SERVER
  EmptyScratch();  // no tables left on the server between inputs
#endif
  // The fuzzer goes on reading its corpus and writing its findings by relative names.
  if (::fchdir(home) != 0) Fail("cannot return to the working directory");
  return 0;
}
