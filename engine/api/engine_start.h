// The engine's start-up, above every unit it starts.
#pragma once

namespace keyscope {

// Starts the engine's units in their order: case tables, settings, error
// reporting, open-file registry. Each installs its step in the shut-down
// chain (engine/base/shutdown.h); a second call does nothing until the chain
// has run, and calls on several threads start the units once.
void StartEngine();

}  // namespace keyscope
