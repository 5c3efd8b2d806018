#include "testlib/TestUtil.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "download/uLocalOptionMng.h"
#include "platform/Platform.h"
#include "support/uFormAutoConfig.h"
#include "support/uMultipleLanguages.h"
#include "support/uVxDbg.h"

namespace testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivra-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  chmod(tmpl.c_str(), 0755);
  FPath = tmpl + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

namespace {

void ResetServices() {
  ResetDebugLogForTests();
  ResetMultipleLanguages();
  ResetFormAutoConfig();
  LocalOptions = {};
}

}  // namespace

TempAppDir::TempAppDir() {
  platform::SetApplicationDirOverride(Path());
  ResetServices();
}

TempAppDir::~TempAppDir() {
  ResetServices();
  platform::SetApplicationDirOverride("");
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace testutil
