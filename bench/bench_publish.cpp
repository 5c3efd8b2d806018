// Times kivra-publish's work on a large release, side by side with sha256sum
// over the same files: 100,000 files of 1 KiB in 1,000 directories plus four
// files of 64 MiB, in a temporary directory (TMPDIR is honoured). Rows:
//   publish, N threads        PublishRelease as the first release;
//   publish with previous     the same against the manifest of the run before
//                             (one file in a hundred changed in between);
//   sha256sum                 find | xargs sha256sum, one process at a time;
//   sha256sum, N parallel     the same with xargs -P N.
// The files are read once before the rounds, so every row hashes from the
// page cache. Each row runs a few rounds, interleaved; the best counts.
// Arguments: the number of small files (default 100000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "publish/uPublish.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 3;

void WriteBytes(const std::string& path, std::size_t size, unsigned seed) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string block(std::min<std::size_t>(size, 1 << 20), '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed * 131 + i * 31 % 251);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int smallFiles = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string tmpl = (fs::temp_directory_path() / "kivra-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string release = tmpl + "/release";
  for (int i = 0; i < smallFiles; ++i) {
    const std::string dir = release + "/d" + std::to_string(i % 1000);
    if (i < 1000) fs::create_directories(dir);
    WriteBytes(dir + "/f" + std::to_string(i) + ".dat", 1024, static_cast<unsigned>(i));
  }
  for (int i = 0; i < 4; ++i) WriteBytes(release + "/big" + std::to_string(i) + ".bin", std::size_t{64} << 20, i);
  const std::string files = "cd '" + release + "' && find . -type f -print0 | ";
  if (std::system((files + "xargs -0 cat > /dev/null").c_str()) != 0) return 1;

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string previous = tmpl + "/previous.ini";
  const auto publish = [&](unsigned threads, bool withPrevious) {
    return [&release, &tmpl, &previous, threads, withPrevious] {
      TPublishOptions options;
      options.ReleaseDir = release;
      options.Version = withPrevious ? "1.1" : "1.0";
      options.OutFile = tmpl + "/KivraUpdate.ini";
      options.Threads = threads;
      if (withPrevious) options.PreviousManifest = previous;
      (void)PublishRelease(options, nullptr);
      return true;
    };
  };
  (void)publish(cores, false)();
  fs::copy_file(tmpl + "/KivraUpdate.ini", previous);
  for (int i = 0; i < smallFiles; i += 100)
    WriteBytes(release + "/d" + std::to_string(i % 1000) + "/f" + std::to_string(i) + ".dat", 1024, 7);

  struct Row {
    std::string name;
    std::function<bool()> run;
    double best = 1e300;
  };
  const std::string parallel = "xargs -0 -P " + std::to_string(cores) + " -n 2000 sha256sum > /dev/null";
  std::vector<Row> rows = {
      {"publish, 1 thread", publish(1, false)},
      {"publish, " + std::to_string(cores) + " threads", publish(cores, false)},
      {"publish with previous, " + std::to_string(cores) + " threads", publish(cores, true)},
      {"sha256sum", [&] { return std::system((files + "xargs -0 sha256sum > /dev/null").c_str()) == 0; }},
      {"sha256sum, " + std::to_string(cores) + " parallel",
       [&] { return std::system((files + parallel).c_str()) == 0; }},
  };
  for (int round = 0; round < kRounds; ++round)
    for (Row& row : rows) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!row.run()) {
        std::fprintf(stderr, "%s failed\n", row.name.c_str());
        return 1;
      }
      row.best =
          std::min(row.best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  std::printf("%d files of 1 KiB and 4 of 64 MiB\n%-40s %10s\n", smallFiles, "", "best (ms)");
  for (const Row& row : rows) std::printf("%-40s %10.1f\n", row.name.c_str(), row.best);
  fs::remove_all(tmpl);
  return 0;
}
