// Engine-wide settings and the two directories.
#include "engine/base/settings.h"

#include "engine/base/shutdown.h"
#include "engine/core/platform.h"

namespace keyscope {

bool ExactMatch = false;
bool FileOptionDefault = true;
bool ShowCentury = false;
uint8_t CenturyPivot = 0;
uint8_t DateFormat = 0;
// 64 shifted left by 20 is 67,108,864 bytes.
int64_t SortMemory = int64_t{64} << 20;
std::optional<TExprDialect> ExpressionDialect;
bool ExactCompare = false;
uint8_t DecimalPlaces = 2;
int16_t DateEpoch = 1900;
bool CreateFilesAside = false;

std::string ProgramDirectory;
std::string TempDirectory;

// Repeats the initial values above, so that a start after a shut-down does not inherit what a host
// had changed.
void InitSettings() {
  ExactMatch = false;
  FileOptionDefault = true;
  ShowCentury = false;
  CenturyPivot = 0;
  DateFormat = 0;
  SortMemory = int64_t{64} << 20;
  ExpressionDialect.reset();
  ExactCompare = false;
  DecimalPlaces = 2;
  DateEpoch = 1900;
  CreateFilesAside = false;
  // The program path is expanded first, so the directory does not depend on a relative start path.
  ProgramDirectory = DirectoryOf(Env().ExpandName(Env().ProgramPath()));
  TempDirectory = Env().TempDir();
  // Installed on each call; RunShutdown removes the step as it runs it, so a restart installs it
  // anew.
  InstallShutdown([] {
    TempDirectory.clear();
    ProgramDirectory.clear();
  });
}

}  // namespace keyscope
