// Times the install step on two releases, side by side with the same files
// copied by `cp -r`:
//   - one file of 1 GiB;
//   - 10,000 files of 4 KiB in 100 directories.
// Each release is installed over an installation that already has every
// file, so every file is kept as a backup while the install runs. Columns:
//   cp -r          cp -r of the staged files over the installation;
//   atomic copies  each file copied to a temporary file, made durable and
//                  renamed over the installed one (the copy of the install,
//                  without backups or undo);
//   install        InstallStagedFiles, backups and all.
// Each way runs a few rounds, interleaved; the best round counts, in
// milliseconds. Arguments "big" or "small" run only that release.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "platform/Platform.h"
#include "support/uVxDbg.h"
#include "update/uInstall.h"
#include "update/uUpdateFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 5;

// Runs each way once per round, interleaved, so that other load on the
// machine's disk falls on all of them alike; the best round of each counts.
std::vector<double> BestMs(const std::vector<std::function<bool()>>& ways) {
  std::vector<double> best(ways.size(), 1e300);
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t i = 0; i < ways.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!ways[i]()) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      best[i] = std::min(best[i], ms);
      // The log store would keep every run's lines; only the time counts here.
      DbgLineStore().Clear();
    }
  return best;
}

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

void Run(const std::string& app, const Release& release) {
  const std::string staging = app + "~Update/";
  TStringList list;
  for (const std::string& rel : release.files) {
    WriteBytes(app + rel, release.size, 'o');
    WriteBytes(staging + rel, release.size, 'n');
    list.push_back(rel);
  }
  WriteBytes(app + ManifestFileName, 100, 'o');
  WriteBytes(staging + ManifestFileName, 100, 'n');
  SaveNeedUpdateList(staging + NeedUpdateListFileName, list);

  // cp -r copies the staging directory's own files too; they are a few bytes.
  const std::string cp = "cp -r '" + staging + ".' '" + app + "'";
  const auto ms = BestMs({
      [&] { return std::system(cp.c_str()) == 0; },
      [&] {
        for (const std::string& rel : release.files)
          if (!platform::CopyFileReplace(staging + rel, app + rel)) return false;
        return true;
      },
      [] { return InstallStagedFiles(); },
  });
  std::printf("%-26s %12.1f %12.1f %12.1f %15.2f\n", release.name, ms[0], ms[1], ms[2], ms[2] / ms[1]);
  std::fflush(stdout);
  fs::remove_all(app);
  fs::create_directories(staging);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  std::string tmpl = (fs::temp_directory_path() / "kivra-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string app = tmpl + "/";
  platform::SetApplicationDirOverride(app);
  fs::create_directories(app + "~Update");

  std::printf("%-26s %12s %12s %12s %15s\n", "release", "cp -r (ms)", "atomic (ms)", "install (ms)",
              "install/atomic");
  Release big{"1 file of 1 GiB", {"Dorvane.bin"}, std::size_t{1} << 30};
  if (only != "small") Run(app, big);
  Release many{"10,000 files of 4 KiB", {}, 4096};
  for (int i = 0; i < 10000; ++i)
    many.files.push_back("plugins/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".dat");
  if (only != "big") Run(app, many);

  fs::remove_all(tmpl);
  return 0;
}
