// POSIX: standard streams pass bytes already, and arguments arrive as the
// bytes the caller gave.
#include "engine/base/program_start.h"

namespace keyscope {

std::vector<std::string> StartProgram(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace keyscope
