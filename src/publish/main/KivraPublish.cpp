// kivra-publish: the publisher's command (see PublishCommand).
#include <iostream>
#include <string>
#include <vector>

#include "platform/Processes.h"
#include "publish/uPublish.h"

int main(int argc, char** argv) {
  // The arguments as UTF-8 through the platform: on Windows argv is in the
  // ANSI code page, which turns release notes and file names outside it
  // into question marks.
  std::vector<std::string> args = platform::CommandLineArguments();
  if (args.empty()) args.assign(argv, argv + argc);
  args.erase(args.begin());
  return PublishCommand(args, std::cout, std::cerr);
}
