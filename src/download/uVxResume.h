// Resume data: what a broken-off file keeps for a later run beneath the
// resume directory, and how a later run finds it again. Internal to the
// download layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "download/uVxDownloaderLib.h"

// Resume data of one file beneath the resume directory: "<key>.part" holds
// the bytes that arrived, "<key>.info" what they were fetched as. The key
// comes from the file's name, so it never is the name of a release file and
// files in sub-directories need no directories of their own.
struct TResumeNames {
  std::string Part, Info;
};

[[nodiscard]] TResumeNames ResumeNames(const std::string& resumeDir, const std::string& fileName);

// The info text: what the kept bytes are a prefix of.
[[nodiscard]] std::string ResumeInfo(const std::string& url, const TVxFileCheck& check, const std::string& validator);

// The validator of an info text written for this URL and check; "" when it
// is for something else.
[[nodiscard]] std::string ResumeValidator(const std::string& info, const std::string& url, const TVxFileCheck& check);

// Removes from `localDir`/`resumeDir` the resume data of files that are not
// in `files`, and returns the names that stay there (sorted); nullopt when
// the directory cannot be listed (then what is kept is not known). No
// directory: nothing is kept.
[[nodiscard]] std::optional<std::vector<std::string>> PruneResumeData(const std::string& localDir,
                                                                      const std::string& resumeDir,
                                                                      const TStringList& files);

// The check's size as a number; -1 when it has none or it is no number (the
// final check then reports it).
[[nodiscard]] std::int64_t CheckedSize(const TVxFileCheck& check);
