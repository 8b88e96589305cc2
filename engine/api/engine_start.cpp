// The engine's start-up order.
#include "engine/api/engine_start.h"

#include "engine/base/disk_file.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/base/text.h"

namespace keyscope {

void StartEngine() {
  // The four calls go to StartOnce as one callable, so its guard covers the whole sequence and not
  // each unit apart.
  StartOnce([] {
    InitCaseTables();
    InitSettings();
    InitErrorReporting();
    InitOpenFiles();
  });
}

}  // namespace keyscope
