// The window system's side of the engine: the message hook that keeps the
// window alive while a file operation retries, and the error box of the
// default error handler.
#pragma once

#include <string>

namespace keyscope {

// Installs both hooks on the engine's platform. Needs a QApplication.
void InstallGuiHooks();

// The hook itself: processes pending Qt events; true once the application
// was asked to quit (the engine then finishes its operation and halts).
bool ProcessGuiMessages();

// Shows line in a modal error box with one OK button.
void ShowErrorBox(const std::string& line);

}  // namespace keyscope
