// Times the install step on two releases, side by side with copying the
// same files by `cp -r` followed by `sync`:
//   - one file of 1 GiB;
//   - 10,000 files of 4 KiB in 100 directories.
// Each release is installed over an installation that already has every
// file, so every file is kept as a backup while the install runs; its
// manifest gives each file's digest and size, as a published one does.
// Columns:
//   cp -r; sync    the release's files copied into an empty directory, then
//                  everything flushed: the floor an install is measured by;
//   rsync          `rsync -a --fsync` of the same files into an empty
//                  directory: a copy that flushes every file, as an install
//                  must make its files durable too;
//   install        InstallStagedFiles, journal, backups and flushes and all,
//                  until it returns: the new release is in place and
//                  durable, the old release's files (the backups) are being
//                  removed on a thread of their own while the updater goes
//                  on (the after-program, the host's start);
//   + cleanup      the same until those backups are gone too.
// Before each timed run, and not counted, the staging directory is filled
// anew and flushed, with the notes a download leaves of the files it
// checked, and the installation is put back to the old release, so every
// round starts from the same state. Each way runs a few rounds,
// interleaved; the best round counts, in milliseconds. Arguments "big" or
// "small" run only that release; a second argument "install" runs only the
// install (one round, to trace its system calls).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/Classes.h"
#include "base/Sha256.h"
#include "platform/Paths.h"
#include "support/uVxDbg.h"
#include "update/uInstall.h"
#include "update/uUpdateFiles.h"

namespace {

namespace fs = std::filesystem;

int kRounds = 3;
bool kInstallOnly = false;

struct Way {
  std::function<void()> prepare;  // not counted
  std::function<bool()> run;
};

// Runs each way once per round, interleaved, so that other load on the
// machine's disk falls on all of them alike; the best round of each counts.
std::vector<double> BestMs(const std::vector<Way>& ways) {
  std::vector<double> best(ways.size(), 1e300);
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t i = kInstallOnly ? 2 : 0; i < (kInstallOnly ? 3 : ways.size()); ++i) {
      ways[i].prepare();
      // Markers for a trace of the system calls (a write to no file).
      (void)!write(-1, "run", 3);
      const auto t0 = std::chrono::steady_clock::now();
      if (!ways[i].run()) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      (void)!write(-1, "end", 3);
      best[i] = std::min(best[i], ms);
      // The log store would keep every run's lines; only the time counts here.
      DbgLineStore().Clear();
    }
  for (double& ms : best)
    if (ms == 1e300) ms = std::nan("");  // a way not run
  return best;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

void WriteBytes(const std::string& path, std::size_t size, char seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + i * 31 % 251);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct Release {
  const char* name;
  std::vector<std::string> files;  // relative paths with '/'
  std::size_t size;                // of each file
};

void Run(const std::string& root, const Release& release) {
  const std::string app = root + "app/";
  const std::string staging = app + "~Update/";
  const std::string oldDir = root + "old/";  // the installed release
  const std::string newDir = root + "new/";  // the release as published
  const std::string copied = root + "copied/";
  TStringList list;
  std::vector<TVxFileCheck> checks;
  std::string manifest = "[Version]\r\nVer=2.0\r\n[Files]\r\n";
  for (std::size_t i = 0; i < release.files.size(); ++i) {
    const std::string& rel = release.files[i];
    WriteBytes(oldDir + rel, release.size, 'o');
    WriteBytes(newDir + rel, release.size, 'n');
    const auto digest = FileSha256(newDir + rel);
    std::string entry = rel;
    std::replace(entry.begin(), entry.end(), '/', '\\');
    manifest += "F" + std::to_string(i + 1) + "=" + entry + "|2|" + digest->Sha256 + "|" +
                std::to_string(digest->Size) + "\r\n";
    list.push_back(entry);
    checks.push_back({digest->Sha256, std::to_string(digest->Size)});
  }
  WriteBytes(oldDir + ManifestFileName, 100, 'o');
  {
    std::ofstream f(newDir + ManifestFileName, std::ios::binary | std::ios::trunc);
    f << manifest;
  }

  // The old release installed, the new one staged and on disk, as a
  // download leaves them: each file checked as it arrived. The last
  // install's backups are gone first.
  const auto stage = [&] {
    WaitForInstallCleanup();
    (void)Shell("rm -rf '" + app + "' && mkdir -p '" + staging + "' && cp -r '" + oldDir + ".' '" + app +
                "' && cp -r '" + newDir + ".' '" + staging + "'");
    SaveNeedUpdateList(staging + NeedUpdateListFileName, list);
    (void)Shell("sync");
    NoteCheckedFiles(list, checks);
  };
  const auto ms = BestMs({
      {[&] { (void)Shell("rm -rf '" + copied + "' && mkdir -p '" + copied + "' && sync"); },
       [&] { return Shell("cp -r '" + newDir + ".' '" + copied + "' && sync"); }},
      {[&] { (void)Shell("rm -rf '" + copied + "' && mkdir -p '" + copied + "' && sync"); },
       [&] { return Shell("rsync -a --fsync '" + newDir + ".' '" + copied + "'"); }},
      {stage, [] { return InstallStagedFiles(); }},
      {stage,
       [] {
         const bool installed = InstallStagedFiles();
         WaitForInstallCleanup();
         return installed;
       }},
  });
  std::printf("%-24s %12.1f %12.1f %12.1f %11.2f %11.2f %12.1f %11.2f\n", release.name, ms[0], ms[1], ms[2],
              ms[2] / ms[0], ms[2] / ms[1], ms[3], ms[3] / ms[0]);
  std::fflush(stdout);
  fs::remove_all(root);
  fs::create_directories(root);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2 && std::string(argv[2]) == "install") {
    kInstallOnly = true;
    kRounds = 1;
    // Where the time goes: each step's moment since the previous one.
    static auto last = std::chrono::steady_clock::now();
    SetInstallStepObserver([](const std::string& step, std::size_t) {
      if (step == "placed" || step == "restored") return;
      const auto now = std::chrono::steady_clock::now();
      std::fprintf(stderr, "  %-12s %8.1f ms\n", step.c_str(),
                   std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    });
  }
  // Beside the build, not in /tmp: a tmpfs there would make every flush free.
  std::string tmpl = (fs::current_path() / "kivra-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl + "/";
  platform::SetApplicationDirOverride(root + "app/");

  std::printf("%-24s %12s %12s %12s %11s %11s %12s %11s\n", "release (ms)", "cp -r; sync", "rsync", "install",
              "install/cp", "/rsync", "+ cleanup", "/cp");
  Release big{"1 file of 1 GiB", {"Dorvane.bin"}, std::size_t{1} << 30};
  if (only != "small") Run(root, big);
  Release many{"10,000 files of 4 KiB", {}, 4096};
  for (int i = 0; i < 10000; ++i)
    many.files.push_back("plugins/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".dat");
  if (only != "big") Run(root, many);

  fs::remove_all(tmpl);
  return 0;
}
