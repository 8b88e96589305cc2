// What a program does before it runs a command: standard streams made to
// pass bytes as they are, and the arguments taken as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace keyscope {

// The arguments after the program's name, in UTF-8.
std::vector<std::string> StartProgram(int argc, char** argv);

}  // namespace keyscope
