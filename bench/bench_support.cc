#include "bench/bench_support.h"

#include <strings.h>

#include <algorithm>
#include <system_error>

namespace bench {

namespace fs = std::filesystem;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Measure MedianOf(const std::vector<Measure>& runs) {
  std::vector<double> wall, cpu, peak, server;
  for (const Measure& m : runs) {
    wall.push_back(m.wall);
    cpu.push_back(m.cpu);
    peak.push_back(m.peakMiB);
    server.push_back(m.serverCpu);
  }
  return {Median(wall), Median(cpu), *std::max_element(peak.begin(), peak.end()), Median(server)};
}

void FreshCopy(const fs::path& source, const fs::path& dir, const std::string& name) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(source, dir / name);
}

fs::path FindInsensitive(const fs::path& dir, const std::string& name) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0) return entry.path();
  }
  return dir / name;
}

}  // namespace bench
