#include "app/cli/output.h"

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/commands.h"
#include "app/output/key_listing.h"
#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/expr/expression.h"

namespace keyscope {

namespace {

std::set<std::string> g_warned;                 // expression texts warned about
std::vector<std::string>* g_collect = nullptr;  // findings of a running check
std::string g_warnings;                         // written when the command ends without failing
bool g_barShown = false;                        // a progress bar line is open
bool g_expressionsFatal = false;                // building: an expression error fails
bool g_failed = false;                          // an error was reported: the command fails
std::string* g_capture = nullptr;               // one file of many: its error kept here
TFileReport* g_fileReport = nullptr;            // one file of many: what it tells
bool g_fileBars = true;                         // progress bars of single files drawn

std::string g_out;
bool g_stream = false;  // the command streams its output

void CliErrorHandler(int16_t code, int16_t subCode, const char* name) {
  std::string line = ErrorLine(code, subCode, name);
  if (code == kErrExpression && !g_expressionsFatal) {
    if (g_warned.insert(name ? name : "").second) g_warnings += "keyscope: warning: " + line + "\n";
    return;
  }
  if (g_collect != nullptr) {
    g_collect->push_back(line);
    return;
  }
  // The first error is the one that failed the command; what the unwinding
  // reports after it adds nothing.
  if (g_failed) return;
  if (g_capture != nullptr && subCode != kSubNoHalt) {
    *g_capture = line;
    g_failed = true;
    return;
  }
  StreamNow();  // what a streaming command answered before the error goes first
  if (g_barShown) std::fputc('\n', stderr);  // the error on a line of its own
  g_barShown = false;
  if (subCode == kSubInUse) line += ": in use by another program";
  if (subCode == kSubPastLimit) line += ": the index would pass the 4 GiB its page positions reach";
  std::fprintf(stderr, "%s\n", line.c_str());
  if (subCode == kSubNoHalt) return;
  // The failing operation returns and the command unwinds, so that what it
  // holds is released: locks, and files written aside, which are thrown away.
  g_failed = true;
}

}  // namespace

TCollectReports::TCollectReports(std::vector<std::string>& into) : saved_(g_collect) {
  g_collect = &into;
}

TCollectReports::~TCollectReports() {
  g_collect = saved_;
}

void BeginOutput() {
  g_out.clear();
  g_stream = false;
}

void StartStreaming() {
  g_stream = true;
}

void StreamNow() {
  if (!g_stream || g_out.empty()) return;
  std::fwrite(g_out.data(), 1, g_out.size(), stdout);
  std::fflush(stdout);
  g_out.clear();
}

// Writes out what is held once it is a chunk, when streaming.
void Stream() {
  if (g_stream && g_out.size() >= kStreamChunk) StreamNow();
}

void Out(std::string_view s) {
  g_out += s;
  Stream();
}

void Line(std::string_view s) {
  g_out += s;
  Out("\n");
}

// Bad usage: one line on standard error, after what a streaming command
// already answered.
int UsageError(const std::string& message) {
  StreamNow();
  std::fprintf(stderr, "keyscope: %s\n", message.c_str());
  return kExitFailure;
}

// Expressions and names are shown through the format's code page.
std::string AsText(std::string_view s, int codepage) {
  if (auto text = DecodeText(s, codepage)) return *text;
  std::string out;
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  return out;
}

TJson JsonDocument() {
  TJson doc;
  doc["keyscope"] = kJsonVersion;
  return doc;
}

// Text that is not UTF-8 (bytes with no character) becomes U+FFFD.
std::string JsonText(const TJson& doc) {
  return doc.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

void JsonLine(const TJson& doc) {
  Line(JsonText(doc));
}

// A decimal number's text as a JSON number, as the key listing writes it.
TJson JsonNumber(const std::string& text) {
  std::string json;
  AppendJsonNumber(text, json);
  return TJson::parse(json);
}

bool ErrorReported() {
  return g_failed;
}

void ExpressionErrorsFail() {
  g_expressionsFatal = true;
}

void Warn(const std::string& line) {
  g_warnings += "keyscope: warning: " + line + "\n";
}

TFileReport* FileReport() {
  return g_fileReport;
}

bool FileBarsShown() {
  return g_fileBars;
}

std::string& HeldOutput() {
  return g_out;
}

void OutText(std::string_view text) {
  Out(text);
}

void WriteHeldOutput() {
  std::fputs(g_warnings.c_str(), stderr);
  g_warnings.clear();
  std::fwrite(g_out.data(), 1, g_out.size(), stdout);
  std::fflush(stdout);
  g_out.clear();
}

int RunForFile(TCommandFn command, const TArgs& args, TFileReport& report, std::string& error) {
  std::string* savedCapture = g_capture;
  TFileReport* savedReport = g_fileReport;
  const size_t mark = g_out.size();
  g_capture = &error;
  g_fileReport = &report;
  g_failed = false;
  int status = command(args);
  if (g_failed) status = kExitFailure;
  // What a failed command held is not its result.
  if (status == kExitFailure && g_out.size() >= mark) g_out.resize(mark);
  g_failed = false;
  g_expressionsFatal = false;
  g_capture = savedCapture;
  g_fileReport = savedReport;
  return status;
}

void SetFileBarsShown(bool shown) {
  g_fileBars = shown;
}

void SetBarOpen(bool open) {
  g_barShown = open;
}

void InstallCliErrorHandler() {
  ErrorHandler = CliErrorHandler;
  // Notes of the expression compiler (an alias taken as the table's own).
  ExprNoteHandler = [](const std::string& note) {
    std::fprintf(stderr, "keyscope: note: %s\n", note.c_str());
  };
}

int RunAndWrite(TCommandFn command, const TArgs& args) {
  g_failed = false;
  int status = command(args);
  // An error reported on the way fails the command whatever it returned.
  if (g_failed) status = kExitFailure;
  if (status != kExitFailure) {
    std::fputs(g_warnings.c_str(), stderr);
    std::fwrite(g_out.data(), 1, g_out.size(), stdout);
    std::fflush(stdout);
  }
  g_out.clear();
  g_warnings.clear();
  return status;
}

}  // namespace keyscope
