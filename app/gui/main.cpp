// keyscope-gui: the Index File Checker window. An index file named on the
// command line is opened at once, as Select would open it.
#include <QApplication>

#include "app/gui/form1.h"
#include "app/gui/gui_hooks.h"
#include "engine/api/engine_start.h"
#include "engine/base/shutdown.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  keyscope::StartEngine();
  keyscope::InstallGuiHooks();
  keyscope::TForm1 Form1;
  Form1.show();
  Form1.OpenArguments(QApplication::arguments());
  app.exec();
  keyscope::Halt(0);
}
