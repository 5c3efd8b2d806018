// The command line of kivra-publish.
#include <map>
#include <ostream>

#include "publish/uPublish.h"
#include "update/uUpdateFiles.h"

namespace {

// Turns the program's arguments into one run of three kinds: publish a release, sign an existing
// manifest, or make a key pair. PublishCommand has ParseArguments collect raw strings, then picks
// the run by which option is present, and OnlyWith refuses options that belong to another run. For
// a release, PublishOptionsOf checks the form of the values and fills TPublishOptions before
// PublishRelease is called. Faults in the arguments travel as EUsageError and end as exit code 2
// with this text; other exceptions end as 1.
constexpr const char* Usage = R"(usage:
  kivra-publish --release DIR --version VER [options]  write the release's manifest
  kivra-publish --sign KEYFILE --manifest FILE         sign an existing manifest
  kivra-publish --keygen NAME                          make a key pair: NAME.key, NAME.pub
  kivra-publish --help

Publishing lists every file under DIR in [Files] (path|version|sha256|size).
A file keeps its version from the previous manifest when its content is the
same, and gets a raised version when it changed; a new file gets VER.

  --previous FILE      the previous release's manifest; VER must be greater
                       than its [Version] Ver. The remote URLs taken over
                       from it are printed, one line each (or "none")
  --out FILE           where the manifest goes (default DIR/KivraUpdate.ini)
  --description TEXT   a line of the release notes; repeat for more lines
  --before PROG        [Run] BeforeUpdate: a file of the release run first
  --after PROG         [Run] AfterUpdate: a file of the release run last
  --mode N             [UpdateMode] Value: 0 silent, 1 required, 2 optional
  --remote-url URL     [RemoteServer] RemoteURLPath (ends with '/')
  --remote-ip-url URL  [RemoteServer] RemoteIPPath (ends with '/')
  --sign KEYFILE       also write the signature FILE.sig beside the manifest
  --threads N          files hashed at once (default: one per processor)

--before, --after, --mode and the remote URLs not given are taken from the
previous manifest; an empty value leaves the key out. The release notes are
never taken over. Options take their value as the next argument or after '='.
)";

// An argument the command line does not accept; shown with the usage.
class EUsageError : public Exception {
 public:
  using Exception::Exception;
};

// Each name here takes a value, which is why "help" is absent and "--help=x" is an unknown option.
// A new option needs an entry here and one in the allowed list of its run, or OnlyWith refuses it.
const char* const ValueOptions[] = {"release", "version",  "previous", "out",        "description",
                                    "before",  "after",    "mode",     "remote-url", "remote-ip-url",
                                    "sign",    "manifest", "keygen",   "threads"};

// Keeps "not given" apart from "given but empty", since an empty value can mean "leave the key
// out". Description lines bypass Values, so Has("description") is false even when some were given;
// HasDescription answers that.
struct TArguments {
  bool Help = false;
  std::map<std::string, std::string> Values;  // option name -> value (--description excepted)
  TStringList Description;
  bool HasDescription = false;

  [[nodiscard]] bool Has(const std::string& name) const { return Values.count(name) != 0; }
  [[nodiscard]] std::optional<std::string> Optional(const std::string& name) const {
    const auto it = Values.find(name);
    return it == Values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Folds an absent option and an empty one into "", for the settings where both mean the same.
  [[nodiscard]] std::string Value(const std::string& name) const { return Optional(name).value_or(""); }
};

TArguments ParseArguments(const std::vector<std::string>& args) {
  TArguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.Help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) throw EUsageError("unexpected argument \"" + arg + "\"");
    // Only the first '=' splits, so "--out=a=b" gives the name "out" and the value "a=b". The
    // prefix test above puts eq at 2 or later, so eq - 2 cannot wrap; "--=x" gives an empty name,
    // refused below.
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (std::find(std::begin(ValueOptions), std::end(ValueOptions), name) == std::end(ValueOptions))
      throw EUsageError("unknown option \"--" + name + "\"");
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) throw EUsageError("--" + name + " needs a value");
      // Stepping i here keeps the loop from reading the value as an option. The value is taken
      // whatever it looks like, a leading "--" included.
      value = args[++i];
    }
    // The one option that may repeat: its lines keep their order, and an empty one counts as a
    // line.
    if (name == "description") {
      parsed.Description.push_back(std::move(value));
      parsed.HasDescription = true;
    } else if (!parsed.Values.emplace(name, std::move(value)).second) {
      throw EUsageError("--" + name + " is given twice");
    }
  }
  return parsed;
}

// Only the options in `allowed` (and none outside) may be given with `mode`.
void OnlyWith(const TArguments& parsed, const std::string& mode, std::initializer_list<const char*> allowed) {
  // Values also holds the option that selected the run, so `allowed` has to list that one too.
  for (const auto& [name, value] : parsed.Values)
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; }) == allowed.end())
      throw EUsageError("--" + name + " does not go with " + mode);
  // Needs its own test because the loop above sees only Values.
  if (parsed.HasDescription && std::find_if(allowed.begin(), allowed.end(), [](const char* a) {
                                 return std::string_view(a) == "description";
                               }) == allowed.end())
    throw EUsageError("--description does not go with " + mode);
}

// Checks what can be judged from the arguments alone, so these mistakes show the usage. Faults in
// the release or the previous manifest surface later, from PublishRelease.
TPublishOptions PublishOptionsOf(const TArguments& parsed) {
  OnlyWith(parsed, "--release",
           {"release", "version", "previous", "out", "description", "before", "after", "mode", "remote-url",
            "remote-ip-url", "sign", "threads"});
  if (!parsed.Has("version")) throw EUsageError("--release needs --version");
  TPublishOptions options;
  options.ReleaseDir = parsed.Value("release");
  options.Version = parsed.Value("version");
  if (!IsReleaseVersion(options.Version))
    throw EUsageError("--version \"" + options.Version + "\" is not dotted decimal numbers such as 1.2.0.0");
  options.PreviousManifest = parsed.Value("previous");
  options.OutFile = parsed.Value("out");
  if (parsed.HasDescription) options.Description = parsed.Description;
  // Passed on as optionals: unset carries the previous manifest's value over, while "--before="
  // arrives as an empty string and drops the key.
  options.BeforeUpdate = parsed.Optional("before");
  options.AfterUpdate = parsed.Optional("after");
  options.UpdateMode = parsed.Optional("mode");
  // Compared as text, so "01" is refused; empty passes because it leaves the key out.
  if (options.UpdateMode && !options.UpdateMode->empty() && *options.UpdateMode != "0" && *options.UpdateMode != "1" &&
      *options.UpdateMode != "2")
    throw EUsageError("--mode is 0, 1 or 2");
  options.RemoteURLPath = parsed.Optional("remote-url");
  options.RemoteIPPath = parsed.Optional("remote-ip-url");
  for (const auto& [name, url] :
       {std::pair{"remote-url", options.RemoteURLPath}, std::pair{"remote-ip-url", options.RemoteIPPath}})
    if (url && !url->empty() && url->back() != '/')
      throw EUsageError(std::string("--") + name + " must end with '/': the updater appends file names to it");
  options.SignKeyFile = parsed.Value("sign");
  if (parsed.Has("threads")) {
    int32_t threads = 0;
    // An explicit 0 is refused; one thread per processor is had by omitting the option, which
    // leaves Threads at 0. The range also makes the cast below lossless.
    if (!TryParseInt32(parsed.Value("threads"), THexPrefixes::COnly, threads) || threads < 1 || threads > 256)
      throw EUsageError("--threads is a number from 1 to 256");
    options.Threads = static_cast<unsigned>(threads);
  }
  return options;
}

}  // namespace

int PublishCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  constexpr const char* Me = "kivra-publish: ";
  try {
    // The whole line is parsed before help is considered, so "--help --bogus" still ends with 2.
    const TArguments parsed = ParseArguments(args);
    if (parsed.Help) {
      out << Usage;
      return 0;
    }
    // The order of these tests decides which run a mixed line is blamed on: --keygen with
    // --release is reported as "--release does not go with --keygen".
    if (parsed.Has("keygen")) {
      OnlyWith(parsed, "--keygen", {"keygen"});
      const std::string name = parsed.Value("keygen");
      if (name.empty()) throw EUsageError("--keygen needs a name");
      (void)GenerateKeyFiles(name);
      out << Me << "wrote " << name << ".key (the secret key: keep it private) and " << name << ".pub\n";
      return 0;
    }
    if (parsed.Has("release")) {
      const TPublishOptions options = PublishOptionsOf(parsed);
      const TPublishResult result =
          PublishRelease(options, [&err](const std::string& line) { err << Me << line << '\n'; });
      // The total is summed from the three counts: 2 new, 3 changed and 10 unchanged print as 15
      // files.
      out << Me << "wrote " << result.ManifestPath << ": release " << options.Version << ", "
          << result.Added + result.Changed + result.Unchanged << " files (" << result.Added << " new, "
          << result.Changed << " changed, " << result.Unchanged << " unchanged)\n";
      if (!result.SignaturePath.empty()) out << Me << "wrote " << result.SignaturePath << '\n';
      if (!options.PreviousManifest.empty()) {
        if (result.CarriedRemoteURLs.empty())
          out << Me << "remote URLs carried over from " << options.PreviousManifest << ": none\n";
        for (const auto& [key, url] : result.CarriedRemoteURLs)
          out << Me << "remote URL carried over from " << options.PreviousManifest << ": " << key << "=" << url << '\n';
      }
      return 0;
    }
    if (parsed.Has("manifest")) {
      OnlyWith(parsed, "--manifest", {"manifest", "sign"});
      if (!parsed.Has("sign")) throw EUsageError("--manifest needs --sign");
      // Signed first: a refusal prints nothing on standard output.
      const std::string signature = SignManifestFile(parsed.Value("manifest"), parsed.Value("sign"));
      out << Me << "wrote " << signature << '\n';
      return 0;
    }
    // Also reached by --sign alone, which selects no run by itself.
    throw EUsageError(args.empty() ? "nothing to do" : "give --release, --manifest or --keygen");
  } catch (const EUsageError& e) {
    // This handler must precede the general one, which would return 1 without the usage.
    err << Me << e.what() << "\n\n" << Usage;
    return 2;
  } catch (const std::exception& e) {
    err << Me << e.what() << '\n';
    return 1;
  }
}
