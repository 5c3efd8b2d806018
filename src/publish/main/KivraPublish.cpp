// kivra-publish: the publisher's command (see PublishCommand).
#include <iostream>
#include <string>
#include <vector>

#include "publish/uPublish.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return PublishCommand(args, std::cout, std::cerr);
}
