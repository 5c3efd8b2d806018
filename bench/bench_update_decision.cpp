// Times the update engine on large manifests:
//   - reading every [Files] entry of a manifest with 100,000 entries;
//   - the file list comparison of two lists of 100,000 entries each;
//   - a whole decision over an installed and a staged manifest of 100,000
//     entries each (reading both, comparing, logging, writing Kivranuf.tmp).
// Prints the best and the median of several runs, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/IniFiles.h"
#include "platform/Platform.h"
#include "support/uVxDbg.h"
#include "update/uUpdateFiles.h"
#include "update/uUpdateImpl.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kRuns = 7;

void Report(const char* what, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-58s best %8.1f ms   median %8.1f ms\n", what, ms.front(), ms[ms.size() / 2]);
}

std::string FileName(int i) { return "plugins\\dir" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dll"; }

// Installed: every file at version 1.0.<i>.
TStringList InstalledEntries() {
  TStringList e;
  for (int i = 0; i < kEntries; ++i) e.push_back(FileName(i) + "|1.0." + std::to_string(i) + ".0");
  return e;
}

// Staged: shuffled, letter case changed on some paths, a third with a higher
// version, a tenth new, a few listed twice.
TStringList StagedEntries() {
  std::mt19937 rng(7);
  TStringList e;
  for (int i = 0; i < kEntries; ++i) {
    const int f = i % 10 == 0 ? kEntries + i : i;
    std::string path = FileName(f);
    if (i % 7 == 0) std::transform(path.begin(), path.end(), path.begin(), ::toupper);
    const int minor = (i % 3 == 0) ? 1 : 0;
    e.push_back(path + "|1." + std::to_string(minor) + "." + std::to_string(f) + ".0");
  }
  std::shuffle(e.begin(), e.end(), rng);
  for (int i = 0; i < 100; ++i) e[static_cast<std::size_t>(i) * 997] = e[static_cast<std::size_t>(i) * 991];
  return e;
}

void WriteManifest(const std::string& path, const std::string& version, const TStringList& entries) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << "[Version]\r\nVer=" << version << "\r\n[Files]\r\n";
  for (std::size_t i = 0; i < entries.size(); ++i) f << 'F' << (i + 1) << '=' << entries[i] << "\r\n";
  f << "[Description]\r\nStr=big|release\r\n";
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivra-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string app = tmpl + "/";
  platform::SetApplicationDirOverride(app);

  const TStringList installed = InstalledEntries();
  const TStringList staged = StagedEntries();
  WriteManifest(InstalledManifestPath(), "1.0.0.0", installed);
  WriteManifest(StagedManifestPath(), "1.1.0.0", staged);

  std::printf("%d entries per manifest (%.1f MB staged manifest)\n", kEntries,
              static_cast<double>(std::filesystem::file_size(StagedManifestPath())) / 1e6);

  std::size_t count = 0;
  Report("read every [Files] entry (open + parse + F1..Fn)", [&] {
    const TIniFile ini(StagedManifestPath());
    count = ReadManifestFileEntries(ini).size();
  });
  std::printf("  entries read: %zu\n", count);

  std::size_t listed = 0;
  Report("file list comparison (AnalyseNeedDownloadFiles)", [&] {
    TStringList list;
    TClientUpdate::AnalyseNeedDownloadFiles(installed, staged, list);
    listed = list.size();
  });
  std::printf("  files listed: %zu\n", listed);

  TClientUpdate ctl;
  ctl.SetManual(true);
  bool need = false;
  ctl.OnNeedUpdate = [&](TObject*, bool n) { need = n; };
  Report("whole decision (JudgeNeedUpdate)", [&] {
    ResetDebugLogForTests();
    ctl.JudgeNeedUpdate();
  });
  std::printf("  need: %s, files listed: %zu, Kivranuf.tmp: %ju bytes\n", need ? "yes" : "no",
              ctl.NeedDownloadFiles().size(),
              static_cast<uintmax_t>(std::filesystem::file_size(NeedUpdateListPath())));

  platform::SetApplicationDirOverride("");
  std::filesystem::remove_all(tmpl);
  return 0;
}
