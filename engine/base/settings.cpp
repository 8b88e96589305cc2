// The default context's settings and the two directories.
#include "engine/base/settings.h"

#include "engine/base/context.h"
#include "engine/base/platform.h"
#include "engine/base/shutdown.h"

namespace keyscope {

void InitSettings() {
  DefaultContext().Settings = TEngineSettings();
  ProgramDirectory = DirectoryOf(Env().ExpandName(Env().ProgramPath()));
  TempDirectory = Env().TempDir();
  InstallShutdown([] {
    TempDirectory.clear();
    ProgramDirectory.clear();
  });
}

}  // namespace keyscope
