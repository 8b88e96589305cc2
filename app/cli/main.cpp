// keyscope: command-line inspection and building of xBase index files.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "engine/api/engine_start.h"
#include "engine/base/errors.h"
#include "engine/base/program_start.h"
#include "engine/base/shutdown.h"

// The error handler is installed before StartProgram and RunCommand, so an error in either finds
// it in place. Halt receives the command's status.
int main(int argc, char** argv) {
  keyscope::StartEngine();
  keyscope::InstallCliErrorHandler();
  std::vector<std::string> args = keyscope::StartProgram(argc, argv);
  int status = keyscope::RunCommand(args);
  keyscope::Halt(status);
}
