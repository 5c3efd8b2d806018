// Reading a large manifest: a [Files] section of 100,000 keys read key by key
// ("F1".."F100000") through a fresh TIniFile, as the update decision does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/IniFiles.h"
#include "platform/Files.h"
#include "platform/Status.h"

namespace {

constexpr int KeyCount = 100000;

std::string KeyName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "F%d", i);
  return name;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Parse + ReadSection + every key; returns the milliseconds taken.
double ReadAll(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  TIniFile ini(path);
  std::size_t count = ini.ReadSection("Files").size();
  std::size_t found = 0;
  for (int i = 1; i <= KeyCount; ++i)
    if (!ini.ReadString("Files", KeyName(i), "").empty()) ++found;
  double ms = MillisecondsSince(start);
  if (count != KeyCount || found != KeyCount) {
    std::fprintf(stderr, "wrong result: %zu keys listed, %zu read\n", count, found);
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() /
      ("kivra-bench-ini-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const std::string path = (dir / "KivraUpdate.ini").string();
  std::string text = "[Version]\r\nVer=1.0.0.0\r\n[Files]\r\n";
  for (int i = 1; i <= KeyCount; ++i)
    text.append(KeyName(i))
        .append("=path\\file")
        .append(std::to_string(i))
        .append(".dll|1.0.0.")
        .append(std::to_string(i))
        .append("\r\n");
  if (const platform::Status written = platform::WriteFileAtomic(path, text); !written) {
    std::fprintf(stderr, "%s\n", written.Message().c_str());
    return 1;
  }
  std::printf("file: %d keys, %zu bytes\n", KeyCount, text.size());

  // Right after the file was written (its time stamp is recent, so the first
  // reads also compare its content), then once the file has settled.
  std::printf("fresh file:   parse + ReadSection + %d ReadString: %.1f ms\n", KeyCount, ReadAll(path));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int run = 1; run <= 3; ++run)
    std::printf("settled file: parse + ReadSection + %d ReadString: %.1f ms\n", KeyCount, ReadAll(path));
  fs::remove_all(dir);
  return 0;
}
