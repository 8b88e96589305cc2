// An engine context: the settings, the error sink and the registry of open
// files that a file opened under it uses. The engine-wide names (the
// settings of settings.h, ErrorHandler, OpenFiles) are the default context;
// a host that wants files with their own settings, or reports that never end
// the process, makes a context of its own and makes it current (TContextScope)
// while it opens and uses those files, on any thread. A context is used by
// one thread at a time; two contexts may be used on two threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/base/errors.h"
#include "engine/base/obj_list.h"
#include "engine/base/settings.h"

namespace keyscope {

class TDiskFile;

struct TEngineContext {
  TEngineSettings Settings;
  // Where the reports of files under this context go; null: ErrorHandler.
  TErrorHandler ErrorSink;
  // The registry of open files (see disk_file.h), made on first use, and the
  // number of objects using each platform handle.
  std::unique_ptr<TOpenFileList<TDiskFile>> OpenFiles;
  std::map<int32_t, int> HandleUsers;
};

// The context of the engine-wide names.
TEngineContext& DefaultContext();

// The context current on this thread: the innermost TContextScope's, else
// the default one.
TEngineContext& CurrentContext();

// A context made with the default context's settings as they are now (the
// program and temporary directories included) and no sink.
std::unique_ptr<TEngineContext> NewContext();

// Makes a context current on this thread for the scope's life; scopes nest.
class TContextScope {
 public:
  explicit TContextScope(TEngineContext& context);
  ~TContextScope();
  TContextScope(const TContextScope&) = delete;
  TContextScope& operator=(const TContextScope&) = delete;

 private:
  TEngineContext* previous_;
};

}  // namespace keyscope
