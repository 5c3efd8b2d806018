/*
 * Ties the kept bytes of a broken-off download to what they were fetched as. A hash of the file
 * name gives the names of its data and info files, so they are found again without an index.
 * ResumeInfo writes URL, check and validator as lines, ResumeValidator returns the validator only
 * when all before it matches, and PruneResumeData derives the same names to tell which entries may
 * stay.
 */
#include "download/uVxResume.h"

#include <algorithm>
#include <charconv>

#include "base/Sha256.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/StagedFile.h"
#include "platform/Status.h"

namespace {

std::string ResumeKey(const std::string& fileName) { return Sha256Hex(ToURLPath(fileName)).substr(0, 32); }

}  // namespace

TResumeNames ResumeNames(const std::string& resumeDir, const std::string& fileName) {
  const std::string stem = resumeDir + "/" + ResumeKey(fileName);
  return {stem + ".part", stem + ".info"};
}

std::string ResumeInfo(const std::string& url, const TVxFileCheck& check, const std::string& validator) {
  return "KivraResume 1\n" + url + "\n" + check.Sha256 + "\n" + check.Size + "\n" + validator + "\n";
}

std::string ResumeValidator(const std::string& info, const std::string& url, const TVxFileCheck& check) {
  const std::string head = ResumeInfo(url, check, "");
  const std::string prefix = head.substr(0, head.size() - 1);  // up to the validator
  // The 2 stands for a validator of at least one character and the final newline, so an empty
  // validator or a text cut off before its end yields "".
  if (info.size() < prefix.size() + 2 || info.compare(0, prefix.size(), prefix) != 0 || info.back() != '\n') return {};
  std::string validator = info.substr(prefix.size(), info.size() - prefix.size() - 1);
  // A further newline means extra lines, so the text is not one that ResumeInfo wrote with a
  // one-line validator.
  return validator.find('\n') == std::string::npos ? validator : std::string();
}

std::optional<std::vector<std::string>> PruneResumeData(const std::string& localDir, const std::string& resumeDir,
                                                        const TStringList& files) {
  const auto entries = platform::ListDirectory(localDir + "/" + resumeDir);
  if (!entries) {
    if (entries.Error().Class() == platform::ErrorClass::NotFound) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> wanted;
  for (const std::string& f : files) {
    const TResumeNames names = ResumeNames(resumeDir, f);
    wanted.push_back(platform::ExtractFileName(names.Part));
    wanted.push_back(platform::ExtractFileName(names.Info));
  }
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::string> kept;
  for (const platform::DirEntry& e : *entries) {
    // Directories are neither removed nor reported. A failed removal is ignored, and that name is
    // missing from the result although the file remains.
    if (std::binary_search(wanted.begin(), wanted.end(), e.name))
      kept.push_back(e.name);
    else if (!e.isDirectory)
      (void)platform::RemoveFileBeneath(localDir, resumeDir + "/" + e.name);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::int64_t CheckedSize(const TVxFileCheck& check) {
  if (check.Size.empty()) return -1;
  const std::string text = Trim(check.Size);
  std::int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole trimmed text must be the number: " 1024 " gives 1024, while "1024 KB", a negative or
  // an overflowing value gives -1.
  return ec == std::errc() && end == text.data() + text.size() && n >= 0 ? n : -1;
}
