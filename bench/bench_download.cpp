// Download engine against the curl command-line tool, side by side on the
// same local nginx in one run:
//   1. one 1 GiB file and one 100 MiB file through TVxDownloadThd (events
//      served on the main thread): throughput and peak resident memory;
//   2. the 1 GiB file against `cp` of the same file on the same file system
//      (what the disk allows), and with its SHA-256 and size checked against
//      `curl -o` followed by `sha256sum`;
//   3. 1,000 files of 4 KiB in one list against one curl invocation fetching
//      the same URLs;
//   4. ("goals", only when asked for) every file checked against its digest:
//      the 1,000 files four at a time against `curl -Z --parallel-max 4`,
//      and the 1 GiB file against itself unchecked and against `curl -o`.
// Each case runs in a child process of its own, so the peak resident memory
// (ru_maxrss) is that case's. Goals: throughput at least 0.95x curl's (1.5x
// on /dev/shm), peak memory under 64 MiB, within 1.25x the time of cp, the
// checked download no slower than curl plus sha256sum, the small files no
// slower than curl.
//
// Usage: bench_download [rounds] [cases]   (default 5 rounds; the best round
// of each counts; cases: any of "big", "disk", "small", "goals",
// comma-separated, default the first three)
// Files live under $TMPDIR (or /tmp); TMPDIR=/dev/shm takes the disk's
// write-back out of the comparison. nginx serves them with sendfile, as the
// distribution configures it; KIVRA_BENCH_NGINX=plain serves them as the
// tests' nginx does (read into nginx's buffers, then sent).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchRun.h"
#include "base/Sha256.h"
#include "base/Thread.h"
#include "download/uVxDownloadThd.h"
#include "peers/Peers.h"
#include "testlib/TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

using Result = bench::TimedRun;
using bench::RunTimed;

// Runs `body` in a forked child; the child reports its elapsed time through a
// pipe, the parent takes its peak RSS from wait4.
template <class Fn>
Result InChild(Fn body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double secs = -1;
    try {
      secs = body();
    } catch (...) {
      secs = -1;
    }
    (void)!write(fds[1], &secs, sizeof secs);
    _exit(0);
  }
  close(fds[1]);
  double secs = -1;
  (void)!read(fds[0], &secs, sizeof secs);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return {secs, ru.ru_maxrss, secs >= 0 && WIFEXITED(status)};
}

// One list through TVxDownloadThd, its events served here on the main thread.
double DownloadList(const std::string& base, const std::vector<std::string>& files, const std::string& dir,
                    const std::vector<TVxFileCheck>& checks = {}) {
  TVxDownloadThd t;
  t.SetRemoteURLPath(base);
  t.SetLocalDir(dir);
  t.FileList() = files;
  t.FileChecks() = checks;
  std::atomic<bool> allDone{false}, failed{false};
  long done = 0;
  t.OnDownloadDone = [&](TObject*) { ++done; };
  t.OnDownloadFailure = [&](TObject*) { failed = true; };
  t.OnAllFilesDownloadDone = [&](TObject*) { allDone = true; };
  auto t0 = Clock::now();
  t.Start();
  // Serves the run's calls until it ends (and wakes at once when it does).
  t.WaitFor();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!allDone || failed || done != static_cast<long>(files.size())) return -1;
  return secs;
}

void MakeFile(const std::string& path, std::size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, block.size());
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

Result Best(const std::vector<Result>& rs) {
  Result best;
  for (const auto& r : rs)
    if (r.ok && (!best.ok || r.seconds < best.seconds)) best = r;
  long maxRss = 0;
  for (const auto& r : rs) maxRss = std::max(maxRss, r.maxRssKiB);
  best.maxRssKiB = maxRss;  // worst peak over the rounds
  return best;
}

// Runs programs one after another; their total time, the worst peak RSS.
Result RunTimedChain(const std::vector<std::vector<std::string>>& argvs) {
  Result total{0, 0, true};
  for (const auto& argv : argvs) {
    const Result r = RunTimed(argv);
    total.seconds += r.seconds;
    total.maxRssKiB = std::max(total.maxRssKiB, r.maxRssKiB);
    total.ok = total.ok && r.ok;
  }
  return total;
}

// Runs `a` and `b` for each round, alternating which goes first.
template <class A, class B>
void Alternate(int rounds, A a, B b, const std::function<void()>& before = {}) {
  for (int r = 0; r < rounds; ++r) {
    if (before) before();
    if (r % 2 == 0) {
      a();
      b();
    } else {
      b();
      a();
    }
  }
}

void ReportAgainst(const char* name, const char* other, const Result& ours, const Result& theirs) {
  std::printf("%-22s ours %.3f s (peak RSS %6.1f MiB) | %s %.3f s | time ratio ours/%s %.3f\n", name, ours.seconds,
              ours.maxRssKiB / 1024.0, other, theirs.seconds, other, ours.seconds / theirs.seconds);
}

void ReportBig(const char* name, std::size_t bytes, const Result& ours, const Result& curl) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf(
      "%-22s ours %8.1f MiB/s (%.3f s, peak RSS %6.1f MiB) | curl %8.1f MiB/s (%.3f s, peak RSS %6.1f MiB)"
      " | throughput ratio %.3f\n",
      name, mib / ours.seconds, ours.seconds, ours.maxRssKiB / 1024.0, mib / curl.seconds, curl.seconds,
      curl.maxRssKiB / 1024.0, curl.seconds / ours.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string cases = argc > 2 ? "," + std::string(argv[2]) + "," : ",big,disk,small,";
  auto wanted = [&](const char* name) { return cases.find("," + std::string(name) + ",") != std::string::npos; };
  const std::string curl = peers::RequireProgram("curl");
  testutil::TempDir www, out;
  std::printf("preparing files in %s ...\n", www.Path().c_str());
  MakeFile(www / "big/1g.bin", std::size_t(1) << 30);
  MakeFile(www / "big/100m.bin", std::size_t(100) << 20);
  std::vector<std::string> small;
  for (int i = 0; i < 1000; ++i) {
    small.push_back("small/f" + std::to_string(i) + ".bin");
    MakeFile(www / small.back(), 4096);
  }
  // Served as the distribution's nginx serves files (sendfile, full
  // packets); KIVRA_BENCH_NGINX=plain keeps the test peers' settings, where
  // nginx copies each file through its own buffers.
  const char* nginxKind = std::getenv("KIVRA_BENCH_NGINX");
  const bool plain = nginxKind && std::string(nginxKind) == "plain";
  peers::NginxServer nginx(www.Path(), plain ? "" : "sendfile on; tcp_nopush on;");
  const std::string base = nginx.BaseURL();
  std::printf("nginx (%s) on %s, %d rounds, best round counts (peak RSS: worst round)\n", plain ? "plain" : "sendfile",
              base.c_str(), rounds);

  if (wanted("big")) {
    using Case = std::tuple<const char*, const char*, std::size_t>;
    for (auto [name, rel, bytes] : {Case{"1 GiB file", "big/1g.bin", std::size_t(1) << 30},
                                    Case{"100 MiB file", "big/100m.bin", std::size_t(100) << 20}}) {
      std::vector<Result> ours, theirs, link;
      const auto clean = [&] {
        std::filesystem::remove_all(out / "ours");
        std::filesystem::remove_all(out / "curl");
        std::filesystem::create_directories(out / "curl");
      };
      // Alternating who goes first, so neither always meets the other's
      // dirty pages being written back.
      Alternate(
          rounds, [&] { ours.push_back(InChild([&] { return DownloadList(base, {rel}, out / "ours"); })); },
          [&] {
            theirs.push_back(RunTimed({curl, "-s", "-f", "--noproxy", "*", "-o", out / "curl/x.bin", base + rel}));
            // What one connection carries when nothing is written: the floor
            // of any single-connection download of the file.
            link.push_back(RunTimed({curl, "-s", "-f", "--noproxy", "*", "-o", "/dev/null", base + rel}));
          },
          clean);
      if (std::filesystem::file_size(out / "curl/x.bin") != bytes ||
          std::filesystem::file_size(out / ("ours/" + std::string(rel))) != bytes) {
        std::printf("size mismatch\n");
        return 1;
      }
      ReportBig(name, bytes, Best(ours), Best(theirs));
      const Result o = Best(ours), l = Best(link);
      std::printf("%-22s curl -o /dev/null %.3f s | time ratio ours/that %.3f\n", "  (the link alone)", l.seconds,
                  o.seconds / l.seconds);
    }
  }

  if (wanted("disk")) {
    // The disk's pace: ours against cp of the same file onto the same file
    // system, and the checked download against curl plus sha256sum.
    const std::string cp = peers::RequireProgram("cp"), sha256sum = peers::RequireProgram("sha256sum");
    const std::string rel = "big/1g.bin";
    const auto digest = FileSha256(www / rel);
    if (!digest) {
      std::printf("cannot hash %s\n", (www / rel).c_str());
      return 1;
    }
    const std::vector<TVxFileCheck> check{{digest->Sha256, std::to_string(digest->Size)}};
    auto clean = [&] {
      std::filesystem::remove_all(out / "ours");
      std::filesystem::remove_all(out / "theirs");
      std::filesystem::create_directories(out / "theirs");
    };
    std::vector<Result> ours, copies, checked, curlHash;
    Alternate(
        rounds, [&] { ours.push_back(InChild([&] { return DownloadList(base, {rel}, out / "ours"); })); },
        [&] {
          copies.push_back(RunTimed({cp, www / rel, out / "theirs/x.bin"}));
        },
        clean);
    Alternate(
        rounds, [&] { checked.push_back(InChild([&] { return DownloadList(base, {rel}, out / "ours", check); })); },
        [&] {
          curlHash.push_back(
              RunTimedChain({{curl, "-s", "-f", "--noproxy", "*", "-o", out / "theirs/x.bin", base + rel},
                             {sha256sum, out / "theirs/x.bin"}}));
        },
        clean);
    const Result o = Best(ours), c = Best(copies), oc = Best(checked), ch = Best(curlHash);
    if (!o.ok || !c.ok || !oc.ok || !ch.ok) {
      std::printf("1 GiB vs cp / checked: a run failed (%d %d %d %d)\n", o.ok, c.ok, oc.ok, ch.ok);
      return 1;
    }
    ReportAgainst("1 GiB file vs cp", "cp", o, c);
    ReportAgainst("1 GiB checked", "curl+sha256sum", oc, ch);
    clean();
  }

  if (wanted("goals")) {
    // Every file checked against its digest, side by side with curl at the
    // same parallelism: 1,000 x 4 KiB four at a time against `curl -Z
    // --parallel-max 4`, and the 1 GiB file checked against the same file
    // unchecked and against `curl -o`.
    std::vector<TVxFileCheck> smallChecks;
    for (const auto& f : small) {
      const auto d = FileSha256(www / f);
      smallChecks.push_back({d ? d->Sha256 : std::string(), "4096"});
    }
    std::string cfg;
    for (const auto& f : small) cfg += "url = \"" + base + f + "\"\noutput = \"" + out.Path() + "curl/" + f + "\"\n";
    testutil::WriteFile(out / "curlz.cfg", cfg);
    std::vector<Result> ours, theirs;
    Alternate(
        rounds, [&] { ours.push_back(InChild([&] { return DownloadList(base, small, out / "ours", smallChecks); })); },
        [&] {
          theirs.push_back(RunTimed({curl, "-s", "-f", "--noproxy", "*", "-Z", "--parallel-max", "4", "--create-dirs",
                                     "-K", out / "curlz.cfg"}));
        },
        [&] {
          std::filesystem::remove_all(out / "ours");
          std::filesystem::remove_all(out / "curl");
        });
    ReportAgainst("1000 x 4 KiB checked", "curl -Z", Best(ours), Best(theirs));
    const std::string rel = "big/1g.bin";
    const auto digest = FileSha256(www / rel);
    const std::vector<TVxFileCheck> check{
        {digest ? digest->Sha256 : std::string(), std::to_string(std::size_t(1) << 30)}};
    std::vector<Result> checked, unchecked, curlO;
    const auto clean = [&] {
      std::filesystem::remove_all(out / "ours");
      std::filesystem::remove_all(out / "curl");
      std::filesystem::create_directories(out / "curl");
    };
    for (int r = 0; r < rounds; ++r) {
      clean();
      checked.push_back(InChild([&] { return DownloadList(base, {rel}, out / "ours", check); }));
      clean();
      unchecked.push_back(InChild([&] { return DownloadList(base, {rel}, out / "ours"); }));
      clean();
      curlO.push_back(RunTimed({curl, "-s", "-f", "--noproxy", "*", "-o", out / "curl/x.bin", base + rel}));
    }
    clean();
    ReportAgainst("1 GiB checked", "unchecked", Best(checked), Best(unchecked));
    ReportAgainst("1 GiB checked", "curl -o", Best(checked), Best(curlO));
  }

  if (wanted("small")) {
    // One curl invocation for the same 1,000 URLs, from a config file.
    std::string cfg;
    for (const auto& f : small) cfg += "url = \"" + base + f + "\"\noutput = \"" + out.Path() + "curl/" + f + "\"\n";
    testutil::WriteFile(out / "curl.cfg", cfg);
    std::vector<Result> ours, theirs;
    Alternate(
        rounds, [&] { ours.push_back(InChild([&] { return DownloadList(base, small, out / "ours"); })); },
        [&] {
          theirs.push_back(RunTimed({curl, "-s", "-f", "--noproxy", "*", "--create-dirs", "-K", out / "curl.cfg"}));
        },
        [&] {
          std::filesystem::remove_all(out / "ours");
          std::filesystem::remove_all(out / "curl");
        });
    Result o = Best(ours), c = Best(theirs);
    if (!o.ok || !c.ok) {
      std::printf("small files: a run failed (ours ok=%d, curl ok=%d)\n", o.ok, c.ok);
      return 1;
    }
    std::printf(
        "%-22s ours %.3f s (%.0f files/s, peak RSS %.1f MiB) | curl %.3f s (%.0f files/s, peak RSS %.1f MiB)"
        " | time ratio ours/curl %.3f\n",
        "1000 x 4 KiB files", o.seconds, 1000 / o.seconds, o.maxRssKiB / 1024.0, c.seconds, 1000 / c.seconds,
        c.maxRssKiB / 1024.0, o.seconds / c.seconds);
  }
  return 0;
}
