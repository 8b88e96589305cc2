// keyscope-gui: the Index File Checker window.
#include <QApplication>

#include "app/gui/form1.h"
#include "app/gui/gui_hooks.h"
#include "engine/base/shutdown.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  keyscope::StartEngine();
  // Comes after app, since the hooks need a QApplication, and before the form is constructed and
  // shown.
  keyscope::InstallGuiHooks();
  keyscope::TForm1 Form1;
  Form1.show();
  app.exec();
  keyscope::Halt(0);
}
