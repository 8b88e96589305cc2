// The error channel and the default handler.
#include "engine/base/errors.h"

#include "engine/base/context.h"
#include "engine/base/platform.h"
#include "engine/base/shutdown.h"

namespace keyscope {

// Passes a failure on to one handler: the current context's sink, else ErrorHandler, else the
// default, which shows one line of text and may halt the program.
TErrorHandler ErrorHandler = DefaultErrorHandler;

void ReportError(int16_t code, int16_t subCode, const char* name) {
  // Set before the handler runs, so the code and the count stand even when the handler halts.
  LastError = code;
  ++ReportCount;
  if (const TErrorHandler& sink = CurrentContext().ErrorSink) {
    sink(code, subCode, name);
  } else if (ErrorHandler) {
    ErrorHandler(code, subCode, name);
  } else {
    DefaultErrorHandler(code, subCode, name);
  }
}

std::string ErrorLine(int16_t code, int16_t subCode, const char* name) {
  std::string line = "Ordix Error";
  // SubCode -7 drops both numbers and leaves the title and name.
  if (subCode != kSubNoHalt) {
    line += " " + std::to_string(code) + ", SubCode " + std::to_string(subCode);
  }
  if (name != nullptr) {
    line += ", ";
    line += name;
  }
  if (line.size() > 255) line.resize(255);
  return line;
}

void DefaultErrorHandler(int16_t code, int16_t subCode, const char* name) {
  Env().ShowError(ErrorLine(code, subCode, name));
  if (subCode != kSubNoHalt) Halt(0);
}

void InitErrorReporting() {
  LastError = 0;
  ErrorHandler = DefaultErrorHandler;
}

}  // namespace keyscope
