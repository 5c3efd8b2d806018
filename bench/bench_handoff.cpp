// The hand-off between the download worker and the main thread: a list of
// small files from a local nginx, each file's start and done events handed
// to the main thread, which reads the worker's TaskName as the update
// controller does. Reported per file: wall time and CPU time (user + system,
// every thread of the process). Main loops compared:
//   direct  no worker: the downloader runs on the main thread (the floor)
//   wait    the main thread serves the events inside TThread::WaitFor
//   qt      a QCoreApplication event loop serves them through the Qt glue's
//           wake hook, as the program does
// Each measurement runs in a process of its own, so one's threads and heap
// do not carry over into the next. Every list keeps a resume directory, as
// the program's lists do (a build from before resume data: take the
// SetResumeDir line out).
//
// Usage: bench_handoff [rounds [files [other-bench_handoff]]]
//   rounds: default 5, the best round counts (lowest CPU, lowest wall apart);
//   files: default 10000 files of 4 KiB;
//   other-bench_handoff: the same program built from another tree (an older
//   commit): both run in turn on the same nginx and are printed side by side.
// Files live under $TMPDIR (or /tmp); TMPDIR=/dev/shm takes the disk out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Thread.h"
#include "download/uVxDownloadThd.h"
#include "download/uVxDownloader.h"
#include "peers/Peers.h"
#include "testlib/TestUtil.h"
#include "ui/QtGlue.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* const Modes[] = {"direct", "wait", "qt"};

// Where the program keeps what arrived of a file that broke off.
constexpr const char* ResumeDir = "~Resume";

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Counts {
  long starts = 0, done = 0, failed = 0, all = 0;
  std::size_t nameBytes = 0;  // keeps the TaskName reads from being optimised away
};

// One list; prints "<wall s> <cpu s>" or fails with exit status 1.
int RunChild(const std::string& mode, const std::string& base, int files, const std::string& dir, int argc,
             char** argv) {
  std::vector<std::string> list;
  for (int i = 0; i < files; ++i) list.push_back("small/f" + std::to_string(i) + ".bin");
  Counts n;
  double wall = 0, cpu = 0;
  auto measure = [&](auto body) {
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    body();
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu = CpuSeconds() - cpu0;
  };
  // The list, where it goes, and handlers that read TaskName as the
  // controller's do.
  auto setUp = [&](auto& source) {
    source.SetRemoteURLPath(base);
    source.SetLocalDir(dir);
    source.SetResumeDir(ResumeDir);
    source.FileList() = list;
    source.OnDownloadStart = [&, s = &source](TObject*) {
      ++n.starts;
      n.nameBytes += s->TaskName().size();
    };
    source.OnDownloadDone = [&, s = &source](TObject*) {
      ++n.done;
      n.nameBytes += s->TaskName().size();
    };
    source.OnDownloadFailure = [&](TObject*) { ++n.failed; };
  };

  if (mode == "direct") {
    TVxProxyDownloader d;
    setUp(d);
    d.OnAllFilesDownloadDone = [&](TObject*) { ++n.all; };
    measure([&] {
      d.PrepareStart();
      d.Start();
    });
  } else if (mode == "wait") {
    TVxDownloadThd t;
    setUp(t);
    t.OnAllFilesDownloadDone = [&](TObject*) { ++n.all; };
    measure([&] {
      t.Start();
      t.WaitFor();
    });
  } else if (mode == "qt") {
    QCoreApplication app(argc, argv);
    InstallSynchronizeHook();
    TVxDownloadThd t;
    setUp(t);
    t.OnAllFilesDownloadDone = [&](TObject*) {
      ++n.all;
      QCoreApplication::quit();
    };
    measure([&] {
      t.Start();
      if (n.all == 0) QCoreApplication::exec();
      t.WaitFor();
    });
  } else {
    return 1;
  }
  if (n.failed || n.all != 1 || n.starts != files || n.done != files || n.nameBytes == 0) {
    std::fprintf(stderr, "%s: starts %ld done %ld failed %ld all %ld\n", mode.c_str(), n.starts, n.done, n.failed,
                 n.all);
    return 1;
  }
  std::printf("%.6f %.6f\n", wall, cpu);
  return 0;
}

struct Sample {
  double wall = 0, cpu = 0;
  bool ok = false;
};

// Runs `program --child ...` and reads its one line of figures.
Sample RunProgram(const std::string& program, const std::string& mode, const std::string& base, int files,
                  const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string out = dir.substr(0, dir.size() - 1) + ".out";
  const std::string count = std::to_string(files);
  std::vector<std::string> argv = {program, "--child", mode, base, count, dir};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  Sample s;
  std::ifstream in(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && (in >> s.wall >> s.cpu)) s.ok = true;
  return s;
}

struct Best {
  double wall = 0, cpu = 0;
  int ok = 0;
  void Add(const Sample& s) {
    if (!s.ok) return;
    wall = ok ? std::min(wall, s.wall) : s.wall;
    cpu = ok ? std::min(cpu, s.cpu) : s.cpu;
    ++ok;
  }
};

void MakeFile(const std::string& path, std::size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string data(size, 'k');
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child")
    return RunChild(argv[2], argv[3], std::atoi(argv[4]), argv[5], argc, argv);

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<std::pair<std::string, std::string>> programs = {{"this", self}};
  if (argc > 3) programs.insert(programs.begin(), {"other", std::filesystem::canonical(argv[3]).string()});

  testutil::TempDir www, out;
  for (int i = 0; i < files; ++i) MakeFile(www / ("small/f" + std::to_string(i) + ".bin"), 4096);
  peers::NginxServer nginx(www.Path());
  const std::string base = nginx.BaseURL();
  std::printf("%d files of 4 KiB from nginx on %s, %d rounds, best round counts\n", files, base.c_str(), rounds);
  std::printf("%-7s", "mode");
  for (const auto& [name, path] : programs) std::printf(" | %-5s wall us/file  cpu us/file  cpu/wall", name.c_str());
  if (programs.size() == 2) std::printf(" | this/other wall  cpu");
  std::printf("\n");

  for (const char* mode : Modes) {
    std::vector<Best> best(programs.size());
    for (int r = 0; r < rounds; ++r) {
      // Alternating who goes first, so neither always follows the other's
      // write-back.
      for (std::size_t k = 0; k < programs.size(); ++k) {
        const std::size_t p = (static_cast<std::size_t>(r) + k) % programs.size();
        best[p].Add(RunProgram(programs[p].second, mode, base, files, out / ("run" + std::to_string(p) + "/")));
      }
    }
    std::printf("%-7s", mode);
    for (const Best& b : best) {
      if (!b.ok) {
        std::printf(" | %-5s %40s", "", "failed");
        continue;
      }
      std::printf(" | %-5s %13.1f  %11.1f  %8.2f", "", 1e6 * b.wall / files, 1e6 * b.cpu / files, b.cpu / b.wall);
    }
    if (best.size() == 2 && best[0].ok && best[1].ok)
      std::printf(" | %15.2f  %4.2f", best[1].wall / best[0].wall, best[1].cpu / best[0].cpu);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
