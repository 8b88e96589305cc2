// The error line, the default handler, the shut-down chain and the units'
// start-up order.
#include "engine/base/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/base/text.h"
#include "engine/core/index_file.h"
#include "support/fault_platform.h"

namespace keyscope {
namespace {

using keyscope::testing::FaultPlatform;
using keyscope::testing::HaltedError;

// Checks how an error code, a subcode and a name become one line, how that line reaches a handler,
// and how shut-down and quit requests unwind. ErrorHandler, LastError, the Env() hook and the
// shut-down chain outlive a single test, so a test that hangs a lambda on ErrorHandler or the hook
// takes it off again before its locals die.
TEST(ErrorLine, BuildsTheOrdixLine) {
  EXPECT_EQ(ErrorLine(2, 1107, "/data/CUST.NTX"), "Ordix Error 2, SubCode 1107, /data/CUST.NTX");
  EXPECT_EQ(ErrorLine(213, -1, nullptr), "Ordix Error 213, SubCode -1");
  EXPECT_EQ(ErrorLine(5, kSubNoHalt, "note"), "Ordix Error, note");
  EXPECT_EQ(ErrorLine(5, kSubNoHalt, nullptr), "Ordix Error");
  EXPECT_EQ(ErrorLine(1006, 5212, ""), "Ordix Error 1006, SubCode 5212, ");
  // The text before the name takes 29 characters, so a cap of 255 leaves room for 226 of the 400.
  std::string line = ErrorLine(2, 1107, std::string(400, 'n').c_str());
  EXPECT_EQ(line.size(), 255u);
  EXPECT_EQ(line.substr(0, 30), "Ordix Error 2, SubCode 1107, n");
}

TEST(ReportError, SetsLastErrorAndCallsTheHandler) {
  std::vector<std::string> seen;
  ErrorHandler = [&](int16_t code, int16_t subCode, const char* name) {
    seen.push_back(ErrorLine(code, subCode, name));
  };
  LastError = 0;
  ReportError(33, kSubLock, std::string("/x/Y.CDX"));
  EXPECT_EQ(LastError, 33);
  EXPECT_EQ(seen, std::vector<std::string>{"Ordix Error 33, SubCode 1112, /x/Y.CDX"});
  // Puts the default handler back; the lambda above holds a reference to the local vector and must
  // not outlive it.
  InitErrorReporting();
  EXPECT_EQ(LastError, 0);
  // A std::function cannot be compared with another, so this compares the type of the stored
  // target: a plain function pointer, no longer the lambda.
  EXPECT_EQ(ErrorHandler.target_type(), TErrorHandler(DefaultErrorHandler).target_type());
}

TEST(DefaultErrorHandler, SubCodeMinusSevenReturns) {
  FaultPlatform fault;
  DefaultErrorHandler(5, kSubNoHalt, "just a note");
  DefaultErrorHandler(5, kSubNoHalt, nullptr);
  EXPECT_EQ(fault.ShownErrors,
            (std::vector<std::string>{"Ordix Error, just a note", "Ordix Error"}));
  EXPECT_TRUE(fault.ExitCodes.empty());
}

TEST(DefaultErrorHandler, AWindowCanShowTheLine) {
  std::string shown;
  Env().ErrorBoxHook = [&](const std::string& line) { shown = line; };
  DefaultErrorHandler(30, kSubNoHalt, "x");
  Env().ErrorBoxHook = nullptr;
  EXPECT_EQ(shown, "Ordix Error, x");
}

TEST(Shutdown, RunsInReverseOrderOfStartUp) {
  // Probes between the units' start-ups see what is still alive when they run.
  std::vector<std::string> seen;
  auto probe = [&](const char* name) {
    InstallShutdown([&seen, name] {
      seen.push_back(std::string(name) + (OpenFiles ? " registry" : "") +
                     (ProgramDirectory.empty() ? "" : " settings") + (UpperTable ? " tables" : ""));
    });
  };
  probe("first");
  InitCaseTables();
  probe("tables");
  InitSettings();
  probe("settings");
  InitErrorReporting();
  InitOpenFiles();
  probe("registry");
  RunShutdown();
  // The first word is the probe's own name, the rest what it still found alive. The last one
  // installed runs first and sees everything; each later one runs after the units started behind
  // it are gone.
  EXPECT_EQ(seen, (std::vector<std::string>{"registry registry settings tables",
                                            "settings settings tables", "tables tables", "first"}));
  RunShutdown();  // the chain is empty now
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Shutdown, QuitRequestHaltsWithItsCode) {
  FaultPlatform fault;
  RequestQuit(7);
  RequestQuit(9);  // the first request's code stands
  EXPECT_TRUE(QuitRequested());
  EXPECT_THROW(HaltIfQuitRequested(), HaltedError);
  EXPECT_EQ(fault.ExitCodes, std::vector<int>{7});
  // The halt used up the request although it left by an exception, so the next call returns
  // normally.
  EXPECT_FALSE(QuitRequested());
  HaltIfQuitRequested();  // nothing pending
}

}  // namespace
}  // namespace keyscope
