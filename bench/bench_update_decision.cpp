// Times the update engine on large manifests of 10,000, 100,000 and
// 1,000,000 entries each, first with entries of a path and a version, then
// with the SHA-256 digest and the size of each file as well (about 124 bytes
// an entry: a 1,000,000-file release has a manifest of about 124 MB):
//   - a whole decision over an installed and a staged manifest (reading both,
//     comparing, logging, writing Kivranuf.tmp), with the peak resident set
//     of a process that does nothing else;
//   - reading every [Files] entry of the staged manifest;
//   - the file list comparison of the two entry lists.
// Each measurement runs in a child process of its own (this program, started
// again with --child), so that one size's memory never shows in another's
// peak. Prints the best and the median of several runs in milliseconds, and
// the processor time of the best run (user + system; on a busy machine it
// shows what the run itself cost).
//
//   bench_update_decision [--against OTHER_BINARY]
//   bench_update_decision --write APP_DIR ENTRIES [--digests]
//
// --write only writes the two manifests of ENTRIES entries into APP_DIR (with
// a trailing '/'), for a profiler to run a child on:
//   bench_update_decision --child decision APP_DIR ENTRIES RUNS
//
// With --against, each measurement is also run by another build of this
// program (built from an older commit, say) on the same manifests, and both
// are printed side by side.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/IniFiles.h"
#include "download/uLocalOptionMng.h"
#include "platform/Paths.h"
#include "support/uVxDbg.h"
#include "update/uUpdateFiles.h"
#include "update/uUpdateImpl.h"

namespace {

std::string FileName(int i) { return "plugins\\dir" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dll"; }

// The digest and size items of file f at minor version `minor`, as a
// publisher writes them: 64 hex digits and a decimal size.
std::string CheckItems(int f, int minor) {
  char digest[65];
  uint64_t x = static_cast<uint64_t>(f) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(minor);
  for (int i = 0; i < 64; i += 16) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    std::snprintf(digest + i, 17, "%016llx", static_cast<unsigned long long>(x));
  }
  return std::string("|") + digest + "|" + std::to_string(1000 + (f * 37) % 900000);
}

// Installed: every file at version 1.0.<i>.
TStringList InstalledEntries(int entries, bool digests = false) {
  TStringList e;
  for (int i = 0; i < entries; ++i)
    e.push_back(FileName(i) + "|1.0." + std::to_string(i) + ".0" + (digests ? CheckItems(i, 0) : ""));
  return e;
}

// Staged: shuffled, letter case changed on some paths, a third with a higher
// version, a tenth new, a few listed twice.
TStringList StagedEntries(int entries, bool digests = false) {
  std::mt19937 rng(7);
  TStringList e;
  for (int i = 0; i < entries; ++i) {
    const int f = i % 10 == 0 ? entries + i : i;
    std::string path = FileName(f);
    if (i % 7 == 0) std::transform(path.begin(), path.end(), path.begin(), ::toupper);
    const int minor = (i % 3 == 0) ? 1 : 0;
    e.push_back(path + "|1." + std::to_string(minor) + "." + std::to_string(f) + ".0" +
                (digests ? CheckItems(f, minor) : ""));
  }
  std::shuffle(e.begin(), e.end(), rng);
  const std::size_t step = e.size() / 100;
  for (std::size_t i = 0; i < 100; ++i) e[i * step] = e[i * (step - 6)];
  return e;
}

void WriteManifest(const std::string& path, const std::string& version, const TStringList& entries) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << "[Version]\r\nVer=" << version << "\r\n[Files]\r\n";
  for (std::size_t i = 0; i < entries.size(); ++i) f << 'F' << (i + 1) << '=' << entries[i] << "\r\n";
  f << "[Description]\r\nStr=big|release\r\n";
}

// Peak resident set of this process so far, in MiB.
double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Processor time of this process so far, user and system, in milliseconds.
double CpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs `fn` `runs` times; prints "best median cpuOfBest peakMiB count" for
// the parent. The peak is taken after the first run: what one run costs a
// fresh process, before heap fragments of earlier runs add to it.
void Measure(int runs, const std::function<std::size_t()>& fn) {
  std::vector<std::pair<double, double>> ms;  // wall, processor
  std::size_t count = 0;
  double peak = 0;
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = CpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    count = fn();
    ms.emplace_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                    CpuMs() - cpu0);
    if (i == 0) peak = PeakRssMiB();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.1f %.1f %.1f %.1f %zu\n", ms.front().first, ms[ms.size() / 2].first, ms.front().second, peak, count);
}

// The child: one measurement over the manifests of application directory
// `app`, which hold `entries` entries each.
int Child(const std::string& what, const std::string& app, int entries, int runs) {
  platform::SetApplicationDirOverride(app);
  if (what == "decision") {
    const TLocalOptionsRec options;
    TClientUpdate ctl(options);
    ctl.SetManual(true);
    ctl.OnNeedUpdate = [](TObject*, bool) {};
    Measure(runs, [&] {
      ResetDebugLogForTests();
      ctl.JudgeNeedUpdate();
      return ctl.NeedDownloadFiles().size();
    });
  } else if (what == "read") {
    Measure(runs, [] { return ReadManifestFileEntries(TIniFile(StagedManifestPath(), GetMaxManifestBytes())).size(); });
  } else if (what == "compare") {
    const TStringList installed = InstalledEntries(entries);
    const TStringList staged = StagedEntries(entries);
    Measure(runs, [&] {
      TStringList list;
      TClientUpdate::AnalyseNeedDownloadFiles(installed, staged, list);
      return list.size();
    });
  } else {
    return 2;
  }
  return 0;
}

struct TResult {
  bool ok = false;
  double best = 0, median = 0, cpu = 0, peakMiB = 0;
  std::size_t count = 0;
};

TResult RunChild(const std::string& binary, const char* what, const std::string& app, int entries, int runs) {
  const std::string command =
      "'" + binary + "' --child " + what + " '" + app + "' " + std::to_string(entries) + " " + std::to_string(runs);
  TResult r;
  if (FILE* p = popen(command.c_str(), "r")) {
    r.ok = std::fscanf(p, "%lf %lf %lf %lf %zu", &r.best, &r.median, &r.cpu, &r.peakMiB, &r.count) == 5;
    r.ok = pclose(p) == 0 && r.ok;
  }
  return r;
}

std::string Cell(const TResult& r) {
  if (!r.ok) return "failed";
  char buf[128];
  std::snprintf(buf, sizeof buf, "%8.1f %8.1f %8.1f %7.1f MiB %8zu", r.best, r.median, r.cpu, r.peakMiB, r.count);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
    return Child(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "--digests") == 0)) && std::strcmp(argv[1], "--write") == 0) {
    platform::SetApplicationDirOverride(argv[2]);
    const int entries = std::atoi(argv[3]);
    WriteManifest(InstalledManifestPath(), "1.0.0.0", InstalledEntries(entries, argc == 5));
    WriteManifest(StagedManifestPath(), "1.1.0.0", StagedEntries(entries, argc == 5));
    return 0;
  }
  std::string other;
  if (argc == 3 && std::strcmp(argv[1], "--against") == 0) {
    other = std::filesystem::absolute(argv[2]).string();
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--against OTHER_BINARY]\n", argv[0]);
    return 2;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  std::string tmpl = (std::filesystem::temp_directory_path() / "kivra-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string app = tmpl + "/";

  std::printf(
      "columns: best ms, median ms, processor ms of the best run, peak RSS of the process after one run,\n"
      "         files listed or entries read\n");
  std::printf("%-34s %-47s%s\n", "", "this build", other.empty() ? "" : " | other build");
  struct Size {
    int entries, runs;
    bool digests;
  };
  for (const Size size : {Size{10000, 7, false}, Size{100000, 5, false}, Size{1000000, 3, false}, Size{10000, 7, true},
                          Size{100000, 5, true}, Size{1000000, 3, true}}) {
    platform::SetApplicationDirOverride(app);
    WriteManifest(InstalledManifestPath(), "1.0.0.0", InstalledEntries(size.entries, size.digests));
    WriteManifest(StagedManifestPath(), "1.1.0.0", StagedEntries(size.entries, size.digests));
    std::printf("%d entries per manifest%s (%.1f MB staged manifest)\n", size.entries,
                size.digests ? " with digests and sizes" : "",
                static_cast<double>(std::filesystem::file_size(StagedManifestPath())) / 1e6);
    platform::SetApplicationDirOverride("");
    // The list comparison builds its entries in the child, without digests.
    for (const char* what : {"decision", "read", "compare"}) {
      if (size.digests && std::strcmp(what, "compare") == 0) continue;
      const char* label = std::strcmp(what, "decision") == 0 ? "  whole decision (JudgeNeedUpdate)"
                          : std::strcmp(what, "read") == 0   ? "  read every [Files] entry"
                                                             : "  list comparison (AnalyseNeed...)";
      const TResult mine = RunChild(self, what, app, size.entries, size.runs);
      std::printf("%-34s %s", label, Cell(mine).c_str());
      if (!other.empty()) std::printf(" | %s", Cell(RunChild(other, what, app, size.entries, size.runs)).c_str());
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(tmpl);
  return 0;
}
