// The engine's start-up: the units it starts, and the default error
// handler halting through the chain they installed.
#include "engine/api/engine_start.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/disk_file.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/base/text.h"
#include "support/fault_platform.h"

namespace keyscope {
namespace {

using keyscope::testing::FaultPlatform;
using keyscope::testing::HaltedError;

// Start and shutdown both run here, so the test sees the engine's globals filled and then emptied
// again.
TEST(EngineStart, FillsTheUnits) {
  StartEngine();
  EXPECT_NE(UpperTable, nullptr);
  EXPECT_NE(OpenFiles, nullptr);
  EXPECT_EQ(OpenFiles->Limit(), 32);
  EXPECT_FALSE(ProgramDirectory.empty());
  EXPECT_TRUE(IsSeparator(ProgramDirectory.back()));
  // The directory is the program path cut back to its last separator, which is kept, as the check
  // above shows.
  EXPECT_EQ(ProgramDirectory, DirectoryOf(Env().ProgramPath()));
  EXPECT_TRUE(IsSeparator(TempDirectory.back()));
  EXPECT_FALSE(ExactMatch);
  EXPECT_TRUE(FileOptionDefault);
  EXPECT_FALSE(ShowCentury);
  EXPECT_EQ(CenturyPivot, 0);
  EXPECT_EQ(DateFormat, 0);
  // Both directory strings are read before this call because the shutdown clears them.
  RunShutdown();
  EXPECT_TRUE(ProgramDirectory.empty());
  EXPECT_TRUE(TempDirectory.empty());
}

TEST(DefaultErrorHandler, ShowsTheLineAndHaltsAfterTheShutdownChain) {
  FaultPlatform fault;
  StartEngine();
  std::vector<std::string> steps;
  // Added after StartEngine, so this step joins a chain that already holds the engine's own
  // entries.
  InstallShutdown([&] { steps.push_back("last installed"); });
  try {
    DefaultErrorHandler(2, 1107, "/data/CUST.NTX");
    // Reached only if the handler returns; under FaultPlatform a halt arrives as a HaltedError
    // instead of ending the process.
    FAIL() << "did not halt";
  } catch (const HaltedError& halted) {
    // The exit code is 0 even though an error was reported.
    EXPECT_EQ(halted.code, 0);
  }
  EXPECT_EQ(fault.ShownErrors,
            std::vector<std::string>{"Ordix Error 2, SubCode 1107, /data/CUST.NTX"});
  EXPECT_EQ(steps, std::vector<std::string>{"last installed"});
  // StartEngine had set both pointers, so null here shows that the engine's own shutdown steps ran
  // as well as the one added above.
  EXPECT_EQ(OpenFiles, nullptr);  // the chain ran
  EXPECT_EQ(UpperTable, nullptr);
}

// The death test runs its block in a child process without FaultPlatform, so the halt is a real
// exit. The pattern is anchored at both ends: the error line must come first, then the chain's
// output, with nothing else on standard error.
TEST(DefaultErrorHandler, WritesToStandardErrorAndExitsZero) {
  EXPECT_EXIT(
      {
        StartEngine();
        InstallShutdown([] { fprintf(stderr, "chain ran\n"); });
        ReportError(2, 1107, "/data/CUST.NTX");
      },
      ::testing::ExitedWithCode(0), "^Ordix Error 2, SubCode 1107, /data/CUST.NTX\nchain ran\n$");
}

}  // namespace
}  // namespace keyscope
