/*
 * Keeps one process-wide context and, per thread, a pointer to the one in force. The engine-wide
 * setting names are references into the default context, so a write through them reaches that
 * context even while a scope has made another current. Code that must follow the scope calls
 * Settings(), which looks the pointer up on each call.
 */
#include "engine/base/context.h"

namespace keyscope {

namespace {
// Namespace scope, so that the names below are bound before any start-up
// code runs.
TEngineContext g_default;
// Null while no scope is active on this thread, so a new thread starts on the default context.
thread_local TEngineContext* t_current = nullptr;
}  // namespace

bool& ExactMatch = g_default.Settings.ExactMatch;
bool& FileOptionDefault = g_default.Settings.FileOptionDefault;
bool& ShowCentury = g_default.Settings.ShowCentury;
uint8_t& CenturyPivot = g_default.Settings.CenturyPivot;
uint8_t& DateFormat = g_default.Settings.DateFormat;
int64_t& SortMemory = g_default.Settings.SortMemory;
std::optional<TExprDialect>& ExpressionDialect = g_default.Settings.ExpressionDialect;
bool& ExactCompare = g_default.Settings.ExactCompare;
uint8_t& DecimalPlaces = g_default.Settings.DecimalPlaces;
int16_t& DateEpoch = g_default.Settings.DateEpoch;
bool& CreateFilesAside = g_default.Settings.CreateFilesAside;
std::optional<TLockSchemeKind>& LockSchemeSetting = g_default.Settings.LockScheme;
int32_t& ExclusiveWaitSeconds = g_default.Settings.ExclusiveWaitSeconds;
std::string& ProgramDirectory = g_default.Settings.ProgramDirectory;
std::string& TempDirectory = g_default.Settings.TempDirectory;

TEngineContext& DefaultContext() {
  return g_default;
}

TEngineContext& CurrentContext() {
  return t_current != nullptr ? *t_current : DefaultContext();
}

std::unique_ptr<TEngineContext> NewContext() {
  auto context = std::make_unique<TEngineContext>();
  context->Settings = DefaultContext().Settings;
  return context;
}

TEngineSettings& Settings() {
  return CurrentContext().Settings;
}

// Only the address is kept, so the context must outlive the scope, and nested scopes must end in
// reverse order.
TContextScope::TContextScope(TEngineContext& context) : previous_(t_current) {
  t_current = &context;
}

TContextScope::~TContextScope() {
  t_current = previous_;
}

}  // namespace keyscope
