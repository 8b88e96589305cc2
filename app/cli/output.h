// The command line's output and error reports: what a command prints is
// held and written only when it succeeds (or streamed, for the commands
// that may print without bound), usage errors, the --json documents, and
// the error handler that turns the engine's reports into lines on standard
// error, warnings or a check's findings.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/cli_shared.h"

namespace keyscope {

// ---------------------------------------------------------------------------
// Output: collected, written only when the command succeeds.

// A command that may print without bound streams: once this much output is
// held it goes out, and so on, so memory does not grow with the output.
inline constexpr size_t kStreamChunk = size_t{1} << 20;

// Clears what is held, and stops streaming: a command begins.
void BeginOutput();
// The command streams its output from now on.
void StartStreaming();
// Writes out what is held, when streaming.
void StreamNow();
// Writes out what is held once it is a chunk, when streaming.
void Stream();
void Out(std::string_view s);
void Line(std::string_view s);

// Bad usage: one line on standard error, after what a streaming command
// already answered; kExitFailure.
int UsageError(const std::string& message);

// Expressions and names are shown through the format's code page.
std::string AsText(std::string_view s, int codepage);

// ---------------------------------------------------------------------------
// JSON: one document a line, each with the output format's version first.

using TJson = nlohmann::ordered_json;

TJson JsonDocument();
// Text that is not UTF-8 (bytes with no character) becomes U+FFFD.
std::string JsonText(const TJson& doc);
void JsonLine(const TJson& doc);
// A decimal number's text as a JSON number, as the key listing writes it.
TJson JsonNumber(const std::string& text);

// ---------------------------------------------------------------------------
// Error reports

// An error was reported since the command began: the command fails.
bool ErrorReported();
// From now on a key or FOR expression that cannot be evaluated fails the
// command (building) instead of being a warning.
void ExpressionErrorsFail();
// A warning line ("keyscope: warning: " and line), written when the command
// ends without failing.
void Warn(const std::string& line);
// What the one file of many that runs tells of itself; null when the
// command runs alone.
TFileReport* FileReport();
// Progress bars of single files are drawn (see SetFileBarsShown).
bool FileBarsShown();

// Runs the command as the whole command line: an error reported on the way
// fails it whatever it returned; unless it failed, the warnings and the
// output held are written. Its exit status.
int RunAndWrite(TCommandFn command, const TArgs& args);

// Turns the reports of a check into findings for the lifetime of the object.
class TCollectReports {
 public:
  explicit TCollectReports(std::vector<std::string>& into);
  ~TCollectReports();
  TCollectReports(const TCollectReports&) = delete;
  TCollectReports& operator=(const TCollectReports&) = delete;

 private:
  std::vector<std::string>* saved_;
};

}  // namespace keyscope
