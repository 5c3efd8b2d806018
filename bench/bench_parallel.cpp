// Many small files: the download worker one file at a time and four at a
// time, against the curl command-line tool one after the other and with
// --parallel --parallel-max 4, side by side in one run on the same local
// nginx:
//   1. through a relay that holds each piece 25 ms each way (a distant
//      server: each request costs a round trip of at least 50 ms);
//   2. directly.
// Goals: through the relay, four at a time at least 3x faster than one at a
// time and no slower than curl --parallel-max 4.
//
// Usage: bench_parallel [rounds] [files] [quick]   (defaults 3 and 1000; the
// best round counts; one-at-a-time runs through the relay are run once, as
// each takes about a minute, and not at all with "quick")
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchRun.h"
#include "base/Thread.h"
#include "download/uVxDownloadThd.h"
#include "peers/Peers.h"
#include "testlib/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Seconds a program took; -1 when it failed.
double RunProgram(const std::vector<std::string>& argv) {
  const bench::TimedRun r = bench::RunTimed(argv);
  return r.ok ? r.seconds : -1;
}

// Seconds the worker took for the list; -1 when a file failed.
double DownloadList(const std::string& base, const std::vector<std::string>& files, const std::string& dir,
                    int atOnce) {
  TVxDownloadThd t;
  t.SetRemoteURLPath(base);
  t.SetLocalDir(dir);
  t.FileList() = files;
  t.SetMaxParallelTransfers(atOnce);
  std::atomic<bool> allDone{false}, failed{false};
  long done = 0;
  t.OnDownloadDone = [&](TObject*) { ++done; };
  t.OnDownloadFailure = [&](TObject*) { failed = true; };
  t.OnAllFilesDownloadDone = [&](TObject*) { allDone = true; };
  const auto t0 = Clock::now();
  t.Start();
  t.WaitFor();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return allDone && !failed && done == static_cast<long>(files.size()) ? secs : -1;
}

// The best of `rounds` runs of `run` (after `clean`); -1 when every run failed.
double Best(int rounds, const std::function<void()>& clean, const std::function<double()>& run) {
  double best = -1;
  for (int r = 0; r < rounds; ++r) {
    clean();
    const double s = run();
    if (s >= 0 && (best < 0 || s < best)) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const bool quick = argc > 3 && std::string(argv[3]) == "quick";
  const std::string curl = peers::RequireProgram("curl");
  testutil::TempDir www, out;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    files.push_back("small/f" + std::to_string(i) + ".bin");
    testutil::WriteFile(www / files.back(), std::string(4096, static_cast<char>('a' + i % 26)));
  }
  peers::NginxServer nginx(www.Path());
  peers::LatencyRelay relay(nginx.Port(), 25);
  std::printf("%d files of 4 KiB, nginx on %s; best of %d rounds\n", count, nginx.BaseURL().c_str(), rounds);

  const auto clean = [&] { fs::remove_all(out / "dl"); };
  for (const bool distant : {true, false}) {
    const std::string base = "http://127.0.0.1:" + std::to_string(distant ? relay.Port() : nginx.Port()) + "/";
    std::string cfg;
    for (const auto& f : files) cfg += "url = \"" + base + f + "\"\noutput = \"" + out.Path() + "dl/" + f + "\"\n";
    testutil::WriteFile(out / "curl.cfg", cfg);
    const std::vector<std::string> curlArgs = {
        curl, "-s", "-f", "--noproxy", "*", "--create-dirs", "-K", out / "curl.cfg"};
    std::vector<std::string> curlParallel = curlArgs;
    curlParallel.insert(curlParallel.end(), {"--parallel", "--parallel-max", "4"});

    const int slowRounds = distant ? (quick ? 0 : 1) : rounds;
    const double one = Best(slowRounds, clean, [&] { return DownloadList(base, files, out / "dl", 1); });
    const double four = Best(rounds, clean, [&] { return DownloadList(base, files, out / "dl", 4); });
    const double curlOne = Best(slowRounds, clean, [&] { return RunProgram(curlArgs); });
    const double curlFour = Best(rounds, clean, [&] { return RunProgram(curlParallel); });
    if ((slowRounds > 0 && (one < 0 || curlOne < 0)) || four < 0 || curlFour < 0) {
      std::printf("a run failed (ours 1: %.3f, ours 4: %.3f, curl: %.3f, curl -Z 4: %.3f)\n", one, four, curlOne,
                  curlFour);
      return 1;
    }
    std::printf("%s\n", distant ? "through the relay (25 ms each way)" : "directly");
    if (slowRounds > 0) std::printf("  ours, one at a time      %8.3f s  %7.0f files/s\n", one, count / one);
    std::printf("  ours, four at a time     %8.3f s  %7.0f files/s", four, count / four);
    if (slowRounds > 0) std::printf("  (%.2fx one at a time)", one / four);
    std::printf("\n");
    if (slowRounds > 0) std::printf("  curl, one after another  %8.3f s  %7.0f files/s\n", curlOne, count / curlOne);
    std::printf("  curl --parallel-max 4    %8.3f s  %7.0f files/s  (ours four / curl four: time ratio %.2f)\n",
                curlFour, count / curlFour, four / curlFour);
  }
  return 0;
}
