// One 300-byte log line written through RotatingWriter, against the same line
// written with a plain write(2) to a file opened for appending. Both files are
// kept below 100 MB: the writer rotates (two backups kept), the plain file is
// truncated.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/rotating_writer.h"

namespace {

constexpr int64_t kLimit = 100 * 1024 * 1024;

const std::string& line() {
  static const std::string l = [] {
    std::string s(299, 'x');
    s += '\n';
    return s;
  }();
  return l;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/rotating_writer_bench.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

void BM_RotatingWriter(benchmark::State& state) {
  TempDir dir;
  platform::RotatingWriter writer({dir.path + "/bench.log", 100, 2, 0});
  for (auto _ : state) {
    if (!writer.write(line()))
      state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line().size()));
}
BENCHMARK(BM_RotatingWriter);

void BM_PlainWrite(benchmark::State& state) {
  TempDir dir;
  const int fd = ::open((dir.path + "/bench.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int64_t size = 0;
  for (auto _ : state) {
    if (size + static_cast<int64_t>(line().size()) > kLimit) {
      if (::ftruncate(fd, 0) != 0) {
        state.SkipWithError("ftruncate failed");
        break;
      }
      size = 0;
    }
    const ssize_t n = ::write(fd, line().data(), line().size());
    if (n < 0)
      state.SkipWithError("write failed");
    size += n;
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line().size()));
}
BENCHMARK(BM_PlainWrite);

}  // namespace

BENCHMARK_MAIN();
