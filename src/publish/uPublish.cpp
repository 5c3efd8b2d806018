/*
 * Builds the manifest of a release from its folder: checks the options and the signing key, reads
 * the previous manifest, walks and sorts the files, hashes them in parallel and gives each a
 * version by comparing its digest with the previous entry. Files and digests are matched by index,
 * so the sorted list must stay as it is once hashing begins. The text is assembled in memory and
 * written after these checks, and the signature follows, made from the bytes on the disk. An
 * existing manifest is signed through the same helpers.
 */
#include "publish/uPublish.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/IniFiles.h"
#include "base/NameIndex.h"
#include "download/uVxDownloaderLib.h"
#include "platform/Files.h"
#include "platform/Status.h"
#include "update/uLib.h"
#include "update/uUpdateFiles.h"

namespace {

constexpr char ItemSeparator = '|';

// Well-formed UTF-8: the manifest is UTF-8 text, and a name in another
// encoding would read back as other characters on the updater's side.
bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t more = 0;
    uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs `more` bytes after it: E2 82 at the end leaves n - i = 2 with more = 2
    // and is refused before s[i + k] could run past the text.
    if (n - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    // The lowest lead, C2, already rules out overlong two-byte forms; longer ones are told by
    // value. E0 80 80 decodes to 0, below 0x800; ED A0 80 gives 0xD800, a surrogate; a lead of F4
    // can still exceed 0x10FFFF.
    const bool overlong = (more == 2 && code < 0x800) || (more == 3 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += more + 1;
  }
  return true;
}

// Characters as a profile read counts them (UTF-8 code points).
std::size_t CodePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Quoted(const std::string& path) { return "\"" + EscapeControlChars(path) + "\""; }

std::string WithoutTrailingDelimiters(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

struct TListedFile {
  std::string Path;      // as the manifest writes it, '\' between levels
  std::string DiskPath;  // where it is read
};

// Walks the release directory. `skip` holds manifest paths left out without
// a word (the manifest being written and its signature).
class TReleaseWalker {
 public:
  TReleaseWalker(std::vector<std::string> skip, const TPublishNote& note) : FSkip(std::move(skip)), FNote(note) {}

  void Walk(const std::string& diskDir, const std::string& prefix) {
    auto entries = platform::ListDirectory(diskDir);
    if (!entries) throw EPublishError(entries.Error().Message());
    for (const platform::DirEntry& e : *entries) {
      const std::string disk = diskDir + "/" + e.name;
      CheckName(e.name, disk);
      const std::string path = prefix + e.name;
      if (!IsValidRelativePath(path))
        throw EPublishError(Quoted(disk) + ": the name cannot be listed in a manifest (it holds ':' or is \"..\")");
      // The flags of the listing decide first; the disk is asked only when neither is set. Only
      // files are recorded, so an empty folder leaves no trace in the manifest.
      platform::FileKind kind = e.isDirectory ? platform::FileKind::Directory
                                : e.isSymlink ? platform::FileKind::Symlink
                                              : platform::FileKindOf(disk);
      switch (kind) {
        case platform::FileKind::Directory:
          Walk(disk, path + "\\");
          break;
        case platform::FileKind::Regular:
          Add(path, disk);
          break;
        default:
          throw EPublishError(Quoted(disk) + " is " + KindText(kind) +
                              ", not a regular file: a release holds files and folders only");
      }
    }
  }

  std::vector<TListedFile> Files;

 private:
  static void CheckName(const std::string& name, const std::string& disk) {
    if (name.find('\\') != std::string::npos)
      throw EPublishError(Quoted(disk) +
                          ": a name with a backslash cannot be listed (the manifest separates folders with it)");
    for (const char c : name)
      if (static_cast<unsigned char>(c) < 32 || c == '\x7F')
        throw EPublishError(Quoted(disk) + ": a name with a control character cannot be listed");
    if (!IsUtf8(name)) throw EPublishError(Quoted(disk) + ": the name is not UTF-8 text, which the manifest is");
  }

  static const char* KindText(platform::FileKind kind) {
    switch (kind) {
      case platform::FileKind::Symlink:
        return "a symbolic link";
      case platform::FileKind::Fifo:
        return "a named pipe";
      case platform::FileKind::Socket:
        return "a socket";
      case platform::FileKind::CharDevice:
        return "a character device";
      case platform::FileKind::BlockDevice:
        return "a block device";
      case platform::FileKind::Missing:
        return "gone (removed while the release was read)";
      default:
        return "something else";
    }
  }

  void Add(const std::string& path, const std::string& disk) {
    // Paths to skip are compared byte for byte and dropped without a note. A reserved name is left
    // out too, with a note unless it is that of a manifest or its signature.
    if (std::find(FSkip.begin(), FSkip.end(), path) != FSkip.end()) return;
    if (IsReservedReleasePath(path)) {
      if (!SameText(path, ManifestFileName) && !SameText(path, ManifestSignatureFileName) && FNote)
        FNote("left out " + Quoted(disk) + ": the updater never installs a file of that name");
      return;
    }
    Files.push_back({path, disk});
  }

  std::vector<std::string> FSkip;
  const TPublishNote& FNote;
};

// Digest and size of every file, hashed on `threads` threads; one buffer and
// one digest state per thread. The first file (in list order) that cannot be
// read fails the run.
std::vector<TFileDigest> HashFiles(const std::vector<TListedFile>& files, unsigned threads) {
  // Sized beforehand: each thread writes only the elements whose index it drew from `next`, so the
  // results need no lock and stay in the order of `files`.
  std::vector<TFileDigest> digests(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::size_t errorAt = SIZE_MAX;
  std::string error;
  // Several threads can fail at about the same time; the lowest index reported keeps its message.
  // Setting `failed` makes the others stop before their next file.
  const auto fail = [&](std::size_t i, const std::string& message) {
    const std::lock_guard lock(errorMutex);
    if (i < errorAt) {
      errorAt = i;
      error = message;
    }
    failed = true;
  };
  // Nothing may escape a thread of the pool: it would end the program.
  auto work = [&] {
    std::size_t i = 0;
    try {
      TSha256 sha;
      for (i = next++; i < files.size() && !failed; i = next++) {
        const platform::Status read = platform::ReadFileChunks(
            files[i].DiskPath, [&sha](const char* data, std::size_t size) { sha.Update(data, size); });
        if (!read) {
          sha.Reset();
          fail(i, read.Message());
          continue;
        }
        // The state goes on to the next file without a Reset on this path, so the loop relies on
        // HexDigest leaving it ready for new data; the size is taken before that.
        digests[i].Size = sha.Size();
        digests[i].Sha256 = sha.HexDigest();
      }
    } catch (const std::exception& e) {
      fail(i, "Cannot hash " + Quoted(i < files.size() ? files[i].DiskPath : "") + ": " + e.what());
    }
  };
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1. The count is then
  // capped by the files: 8 threads for 3 files become 3, and an empty release still gets 1.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, files.size())));
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works as well. The joins must come before
  // `error` and `digests` are read or go out of scope, as the workers use these locals by
  // reference.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failed) throw EPublishError(error);
  return digests;
}

// The previous release's file entries, by path as the updater matches them.
struct TPreviousFiles {
  // Index refers to positions in Entries, so Entries must be filled before Build and left
  // unchanged after it. Find returns a pointer into Entries, null for a path the previous release
  // did not have.
  std::vector<TFileEntry> Entries;
  TNameIndex Index;

  [[nodiscard]] const TFileEntry* Find(std::string_view path) const {
    const std::ptrdiff_t at = Index.Find(path, [this](std::size_t i) -> std::string_view { return Entries[i].Path; });
    return at < 0 ? nullptr : &Entries[static_cast<std::size_t>(at)];
  }
};

bool SameContent(const TVxFileCheck& check, const TFileDigest& digest) {
  // A missing or malformed digest in the previous manifest counts as different content, so the
  // file's version is raised. The size is compared as text: "0120" does not match 120.
  const std::string sha = Trim(check.Sha256);
  return IsSha256Hex(sha) && SameText(sha, digest.Sha256) && Trim(check.Size) == std::to_string(digest.Size);
}

std::string ReadSecretKey(const std::string& keyFile) {
  auto bytes = platform::ReadFileBytes(keyFile, 4096);
  if (!bytes) throw EPublishError(bytes.Error().Message());
  std::string key = Trim(*bytes);
  // Signing an empty message is a trial of the key alone: the result is dropped, and an unusable
  // key shows here, before the release is walked or a manifest written.
  try {
    (void)SignMessage("", key);
  } catch (const std::invalid_argument&) {
    throw EPublishError(Quoted(keyFile) + " holds no secret key (a base64 Ed25519 secret key, as --keygen writes it)");
  }
  return key;
}

// Throws EPublishError naming the value and its line when a version of the
// manifest `name` is no dotted numbers.
void RefuseBadVersions(const std::string& name) {
  const TFailure bad = CheckManifestVersions(name);
  if (bad) throw EPublishError(Quoted(bad.Subject) + ": " + bad.Detail);
}

// Signs the bytes read back from the disk, not a text in memory, so the signature covers what the
// file holds, line ends included. An earlier signature is replaced.
std::string WriteSignature(const std::string& manifest, const std::string& secretKey) {
  auto bytes = platform::ReadFileBytes(manifest, TIniFile::MaxFileBytes);
  if (!bytes) throw EPublishError(bytes.Error().Message());
  const std::string path = manifest + ".sig";
  if (const platform::Status written = platform::WriteFileAtomic(path, SignMessage(*bytes, secretKey) + "\r\n");
      !written)
    throw EPublishError(written.Message());
  return path;
}

void AddKey(std::string& text, const char* key, const std::string& value) {
  text += key;
  text += '=';
  text += ProfileValue(value, Format("[%s] value", key));
  text += "\r\n";
}

}  // namespace

std::string RaiseFileVersion(const std::string& fileVersion, const std::string& releaseVersion) {
  if (Trim(fileVersion).empty() || CompareVersion(fileVersion, releaseVersion) > 0) return releaseVersion;
  const std::size_t dot = fileVersion.rfind('.');
  const std::size_t start = dot == std::string::npos ? 0 : dot + 1;
  const int32_t last = StrToInt(Trim(fileVersion.substr(start)));
  // Adding one to INT32_MAX would overflow, so such a version is refused.
  if (last == INT32_MAX)
    throw EPublishError("version \"" + fileVersion + "\" cannot be raised: its last number is the largest");
  return fileVersion.substr(0, start) + std::to_string(last + 1);
}

// Puts an item in quotes when it is empty or holds a blank, a quote or the separator, and doubles
// the quotes inside: a"b becomes "a""b". An empty item becomes "", so it still shows between
// separators.
std::string QuoteItem(std::string_view item, char separator) {
  const bool plain = !item.empty() && std::none_of(item.begin(), item.end(), [separator](char c) {
    return IsItemBlank(c) || c == '"' || c == separator;
  });
  if (plain) return std::string(item);
  std::string quoted = "\"";
  for (const char c : item) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// Writes a value so that a profile read gives it back unchanged, or throws with `what` naming it.
// The length is counted before the outer quotes are added, since the read takes those off again.
std::string ProfileValue(std::string_view value, const std::string& what) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw EPublishError(what + " holds a line break, which a profile file cannot carry");
  if (CodePoints(value) > TIniFile::MaxValueLength)
    throw EPublishError(
        Format("%s is longer than the %zu characters a profile read returns", what.c_str(), TIniFile::MaxValueLength));
  // A read trims blanks and then takes one pair of matching quotes off.
  const bool blankEnds = !value.empty() && (IsProfileBlank(value.front()) || IsProfileBlank(value.back()));
  const bool quotedEnds =
      value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  // A description such as "new icons"|"faster start" begins and ends with a quote. Without an
  // outer pair the read would take off the first and the last quote and break both items.
  if (blankEnds || quotedEnds) return "\"" + std::string(value) + "\"";
  return std::string(value);
}

TPublishResult PublishRelease(const TPublishOptions& options, const TPublishNote& note) {
  const std::string releaseDir = WithoutTrailingDelimiters(options.ReleaseDir);
  if (!platform::DirectoryExists(releaseDir)) throw EPublishError(Quoted(releaseDir) + " is no directory");
  const std::string out = options.OutFile.empty() ? releaseDir + "/" + ManifestFileName : options.OutFile;
  if (!IsReleaseVersion(options.Version))
    throw EPublishError("release version \"" + options.Version + "\" is not dotted decimal numbers (1.2.0.0)");
  const std::string secretKey = options.SignKeyFile.empty() ? "" : ReadSecretKey(options.SignKeyFile);

  // The previous release: its version, its files by path, the keys it carries over.
  std::optional<TIniFile> previous;
  TPreviousFiles previousFiles;
  if (!options.PreviousManifest.empty()) {
    const std::string& name = options.PreviousManifest;
    if (!platform::FileExists(name))
      throw EPublishError("Cannot read previous manifest " + Quoted(name) + ": no such file");
    // What is taken from the previous manifest is read before `out` is written, so one path given
    // for both still compares with the old contents.
    previous.emplace(name);
    if (!LooksLikeManifest(*previous)) throw EPublishError(NoManifestError(name));
    // Its versions go on into the new manifest: the file versions of
    // unchanged files as they are.
    RefuseBadVersions(name);
    const std::string previousVersion = previous->ReadString("Version", "Ver", "");
    if (!Trim(previousVersion).empty()) {
      int32_t order = 0;
      try {
        order = CompareVersion(previousVersion, options.Version);
      } catch (const Exception& e) {
        throw EPublishError("release version " + options.Version + " cannot be compared with version " +
                            previousVersion + " of " + Quoted(name) + ": " + e.what());
      }
      if (order <= 0)
        throw EPublishError("release version " + options.Version + " is not greater than version " + previousVersion +
                            " of the previous manifest " + Quoted(name));
    }
    previousFiles.Entries = ReadManifestFiles(*previous);
    previousFiles.Index.Build(previousFiles.Entries.size(), [&previousFiles](std::size_t i) -> std::string_view {
      return previousFiles.Entries[i].Path;
    });
  }

  // The manifest and its signature, when they are written into the release,
  // are no files of it.
  std::vector<std::string> skip;
  {
    // weakly_canonical accepts a path whose end does not exist yet, as `out` may not. With the
    // release in rel and `out` at rel/meta/m.ini, the walker skips meta\m.ini and meta\m.ini.sig;
    // a relative path beginning with ".." lies outside. If either path cannot be resolved, `skip`
    // stays empty.
    std::error_code ec1, ec2;
    const auto outPath = std::filesystem::weakly_canonical(out, ec1);
    const auto dirPath = std::filesystem::weakly_canonical(releaseDir, ec2);
    if (!ec1 && !ec2) {
      const auto relative = outPath.lexically_relative(dirPath);
      if (!relative.empty() && *relative.begin() != "..") {
        const std::string path = StringReplaceAll(relative.generic_string(), "/", "\\");
        skip = {path, path + ".sig"};
      }
    }
  }
  TReleaseWalker walker(skip, note);
  walker.Walk(releaseDir, "");
  std::vector<TListedFile>& files = walker.Files;
  // The order of a directory listing is not fixed; sorting by bytes gives the same set of paths
  // the same numbering each time.
  std::sort(files.begin(), files.end(), [](const TListedFile& a, const TListedFile& b) { return a.Path < b.Path; });
  {
    // firstOf holds, for each file, the position of the first one whose name matches it. With
    // Read.txt at 0 and read.txt at 1, firstOf[1] is 0 and the run fails; a file system that tells
    // case apart can hold both.
    TNameIndex index;
    std::vector<std::size_t> firstOf;
    index.Build(
        files.size(), [&files](std::size_t i) -> std::string_view { return files[i].Path; }, &firstOf);
    for (std::size_t i = 0; i < files.size(); ++i)
      if (firstOf[i] != i)
        throw EPublishError(Quoted(files[firstOf[i]].DiskPath) + " and " + Quoted(files[i].DiskPath) +
                            " differ in letter case alone: the updater takes them for one file");
  }

  const std::vector<TFileDigest> digests = HashFiles(files, options.Threads);

  TPublishResult result;
  result.ManifestPath = out;
  std::string text;
  text.reserve(64 + files.size() * 128);
  text += "[Version]\r\n";
  AddKey(text, "Ver", options.Version);
  text += "[Files]\r\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TListedFile& file = files[i];
    // A path the previous manifest lacks takes the release's version, unchanged content keeps its
    // old version as written, and changed content gets a raised one. Without a previous manifest
    // the index is never built, and Find is relied on to report each path as absent.
    std::string version = options.Version;
    if (const TFileEntry* before = previousFiles.Find(file.Path)) {
      if (SameContent(before->Check, digests[i])) {
        version = before->Version;
        ++result.Unchanged;
      } else {
        try {
          version = RaiseFileVersion(before->Version, options.Version);
        } catch (const Exception& e) {
          throw EPublishError("version \"" + before->Version + "\" of " + Quoted(before->Path) + " in " +
                              Quoted(options.PreviousManifest) + " cannot be raised: " + e.what());
        }
        ++result.Changed;
      }
    } else {
      ++result.Added;
    }
    // The digest is hex and the size decimal, so neither needs quoting. A quoted path opens the
    // entry with a quote, but the entry ends in a digit, so ProfileValue adds no outer pair.
    const std::string entry = QuoteItem(file.Path, ItemSeparator) + ItemSeparator + QuoteItem(version, ItemSeparator) +
                              ItemSeparator + digests[i].Sha256 + ItemSeparator + std::to_string(digests[i].Size);
    text += 'F';
    text += std::to_string(i + 1);
    text += '=';
    text += ProfileValue(entry, "the manifest entry of " + Quoted(file.DiskPath));
    text += "\r\n";
  }

  if (options.Description) {
    // The description comes from the options alone and is not carried over from the previous
    // manifest. An empty list still writes the section, with an empty Str.
    std::string joined;
    for (std::size_t i = 0; i < options.Description->size(); ++i) {
      if (i > 0) joined += ItemSeparator;
      joined += QuoteItem((*options.Description)[i], ItemSeparator);
    }
    text += "[Description]\r\n";
    AddKey(text, "Str", joined);
  }

  // Given values first, else the previous manifest's; "" leaves the key out.
  const auto valueOf = [&previous](const std::optional<std::string>& given, const char* section, const char* key) {
    // An empty value that was given counts as given: it drops the key instead of carrying the old
    // one over.
    if (given) return *given;
    if (previous && previous->ValueExists(section, key)) return previous->ReadString(section, key, "");
    return std::string();
  };
  struct TKeyValue {
    const char* Key;
    std::string Value;
  };
  const auto addSection = [&text](const char* section, const std::vector<TKeyValue>& keys) {
    if (std::all_of(keys.begin(), keys.end(), [](const TKeyValue& k) { return k.Value.empty(); })) return;
    text += "[";
    text += section;
    text += "]\r\n";
    for (const TKeyValue& k : keys)
      if (!k.Value.empty()) AddKey(text, k.Key, k.Value);
  };
  const std::string before = valueOf(options.BeforeUpdate, "Run", "BeforeUpdate");
  const std::string after = valueOf(options.AfterUpdate, "Run", "AfterUpdate");
  addSection("Run", {{"BeforeUpdate", before}, {"AfterUpdate", after}});
  addSection("UpdateMode", {{"Value", valueOf(options.UpdateMode, "UpdateMode", "Value")}});
  const std::string remoteURL = valueOf(options.RemoteURLPath, "RemoteServer", "RemoteURLPath");
  const std::string remoteIP = valueOf(options.RemoteIPPath, "RemoteServer", "RemoteIPPath");
  addSection("RemoteServer", {{"RemoteURLPath", remoteURL}, {"RemoteIPPath", remoteIP}});
  // Where installations of this release will look next, when it is not what
  // the command line said: a publisher moving servers must see it.
  if (!options.RemoteURLPath && !remoteURL.empty()) result.CarriedRemoteURLs.emplace_back("RemoteURLPath", remoteURL);
  if (!options.RemoteIPPath && !remoteIP.empty()) result.CarriedRemoteURLs.emplace_back("RemoteIPPath", remoteIP);

  // The updater runs these from the staging directory, where only listed
  // files arrive.
  for (const auto& [key, program] : {std::pair{"BeforeUpdate", &before}, std::pair{"AfterUpdate", &after}}) {
    if (program->empty() || !note) continue;
    const std::string wanted = ToURLPath(*program);
    const bool listed = std::any_of(files.begin(), files.end(),
                                    [&](const TListedFile& f) { return SameText(ToURLPath(f.Path), wanted); });
    if (!listed) note(Format("[Run] %s names \"%s\", which is no file of this release", key, program->c_str()));
  }

  // First write of the run: a failure before it leaves an earlier manifest and its signature
  // untouched. Signing must come second, as it reads the file written here.
  if (const platform::Status written = platform::WriteFileAtomic(out, text); !written)
    throw EPublishError(written.Message());
  const std::string signature = out + ".sig";
  if (!secretKey.empty()) {
    result.SignaturePath = WriteSignature(out, secretKey);
  } else if (platform::PathExists(signature)) {
    // It signs other bytes: an updater that checks it would refuse the release.
    if (const platform::Status removed = platform::RemoveFile(signature); !removed)
      throw EPublishError(removed.Message());
    if (note) note("removed " + Quoted(signature) + ", the signature of an earlier manifest");
  }
  return result;
}

TSigningKeyPair GenerateKeyFiles(const std::string& name) {
  const std::string secretPath = name + ".key";
  const std::string publicPath = name + ".pub";
  for (const std::string& path : {secretPath, publicPath})
    if (platform::PathExists(path)) throw EPublishError(Quoted(path) + " exists already; keys are never overwritten");
  TSigningKeyPair keys = GenerateSigningKeyPair();
  if (const platform::Status made = platform::CreatePrivateFile(secretPath, keys.SecretKey + "\r\n"); !made)
    throw EPublishError(made.Message());
  // Half a pair must not stay behind: a lone .key would also make the next run with this name fail
  // the check above.
  if (const platform::Status written = platform::WriteFileAtomic(publicPath, keys.PublicKey + "\r\n"); !written) {
    (void)platform::RemoveFile(secretPath);
    throw EPublishError(written.Message());
  }
  return keys;
}

// Signs a manifest already on the disk. The key, the file's existence and its versions are checked
// in this order, and the signature is written only when all three pass.
std::string SignManifestFile(const std::string& manifest, const std::string& keyFile) {
  const std::string key = ReadSecretKey(keyFile);
  if (!platform::FileExists(manifest)) throw EPublishError("Cannot read " + Quoted(manifest) + ": no such file");
  // A signed manifest is taken as the publisher's word; one whose versions
  // an updater cannot compare is never signed.
  RefuseBadVersions(manifest);
  return WriteSignature(manifest, key);
}
