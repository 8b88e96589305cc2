// Several index files of one table rebuilt from one scan (see rebuild.h).
#include "engine/core/rebuild.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/base/context.h"
#include "engine/base/errors.h"
#include "engine/base/moves.h"
#include "engine/base/settings.h"
#include "engine/base/table_file.h"
#include "engine/core/build_scan.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_sorter.h"

namespace keyscope {

namespace {

struct TTagItem {
  TIndexFile* File = nullptr;
  TIndexTag* Tag = nullptr;
  std::unique_ptr<TKeySorter> Builder;
};

// Runs build inside the Replace of files[i] and of every file after it.
bool ReplaceFrom(const std::vector<TIndexFile*>& files, size_t i,
                 const std::function<bool()>& build) {
  if (i == files.size()) return build();
  return files[i]->Replace(files[i]->RebuildKeep(),
                           [&] { return ReplaceFrom(files, i + 1, build); });
}

int32_t Clamped(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX));
}

// One file's tags written, in their order; the first failure ends it.
bool FinishFile(std::vector<TTagItem>& items, TIndexFile* file, int64_t& before, bool keyProgress,
                bool mergeAhead) {
  for (TTagItem& item : items) {
    if (item.File != file) continue;
    if (item.Builder != nullptr) {
      item.Builder->KeysBefore = before;
      item.Builder->KeyProgress = keyProgress;
      item.Builder->MergeAhead = mergeAhead;
    }
    if (!file->FinishTag(*item.Tag, item.Builder.get())) return false;
    if (item.Builder != nullptr) before += item.Builder->KeysToDeliver;
    item.Builder.reset();  // its memory goes before the next tag's pages
  }
  return true;
}

bool BuildTogether(const std::vector<TIndexFile*>& files, TTableFile& table, int jobs) {
  for (TIndexFile* f : files)
    if (!f->StartRebuild()) return false;
  std::vector<TTagItem> items;
  std::vector<TTagBuild> builds;
  for (TIndexFile* f : files) {
    for (TIndexTag* tag : f->Tags) {
      TTagItem item{f, tag, nullptr};
      bool negate = false;
      item.Builder = f->TagBuilder(*tag, negate);
      if (item.Builder != nullptr) builds.push_back({tag, item.Builder.get(), negate});
      items.push_back(std::move(item));
    }
  }
  if (!ScanForBuilds(table, builds, jobs)) return false;

  int64_t total = 0;
  for (const TTagBuild& b : builds) total += b.Sorter->Count;
  table.Progress(-1, 2, Clamped(total));
  bool ok = true;
  if (files.size() == 1 || jobs <= 1) {
    int64_t before = 0;
    for (TIndexFile* f : files)
      if (!(ok = FinishFile(items, f, before, true, jobs > 1))) break;
  } else {
    // Files apart: each on a thread of its own; progress when all are written.
    std::vector<char> done(files.size(), 0);
    RunOnThreads(static_cast<int>(files.size()), jobs, [&](int i) {
      int64_t before = 0;
      done[static_cast<size_t>(i)] =
          FinishFile(items, files[static_cast<size_t>(i)], before, false, false);
    });
    ok = std::all_of(done.begin(), done.end(), [](char d) { return d != 0; });
    if (ok) table.Progress(2, Clamped(total), 0);
  }
  table.Progress(0, 0, 0);
  for (TIndexFile* f : files) ok = ok && f->EndRebuild();
  return ok;
}

// One lock from the start to the end, so that no other program writes in
// between; pending paths and headers reach the old file first.
bool LockAndFlush(TIndexFile& file) {
  // Another program holding part of the file keeps it as it is (reported).
  if (!file.LockAll()) return false;
  bool flushed = true;
  if (TIndexTag* directory = file.Directory()) flushed = directory->Flush();
  for (TIndexTag* tag : file.Tags) flushed = tag->Flush() && flushed;
  if (flushed) return true;
  (void)file.Unlock();  // the failed flush stays reported
  return false;
}

// Whether the tag holds changes not yet written (a walk through another
// object would not see them).
bool Pending(const TIndexTag& tag) {
  if (tag.HeaderDirty) return true;
  for (const TIndexNode* node = tag.Root.get(); node != nullptr; node = node->Child.get())
    if (node->Dirty) return true;
  return false;
}

}  // namespace

void ReadTieOrders(const std::vector<TIndexFile*>& files, int jobs) {
  if (jobs <= 1) {
    for (TIndexFile* f : files)
      for (TIndexTag* tag : f->Tags) ReadTieOrder(*tag);
    return;
  }
  // Walks that share an object go one after another, in one group.
  struct TWalk {
    TIndexTag* Tag;
    TIndexTag* Walked;
  };
  std::vector<std::vector<TWalk>> groups;
  std::vector<std::unique_ptr<TIndexFile>> others;
  for (TIndexFile* f : files) {
    bool pending = false;
    for (TIndexTag* tag : f->Tags) pending = pending || Pending(*tag);
    const size_t own = groups.size();
    groups.emplace_back();
    for (TIndexTag* tag : f->Tags) {
      tag->TieOrder = 0;
      if (!KeepsWritersTieOrder(*tag)) continue;
      TIndexTag* walked = nullptr;
      if (!groups[own].empty() && !pending) {
        // Quietly: a file that cannot be opened again is walked as it is.
        std::unique_ptr<TIndexFile> other;
        {
          // In this context, whose registry lets it share the file's handle.
          TEngineContext& context = CurrentContext();
          TErrorHandler sink = std::move(context.ErrorSink);
          context.ErrorSink = [](int16_t, int16_t, const char*) {};
          const uint32_t reports = ReportCount;
          const int16_t lastError = LastError;
          other = f->OpenToWalk();
          context.ErrorSink = std::move(sink);
          ReportCount = reports;
          LastError = lastError;
        }
        if (other != nullptr && other->TagCount() == f->TagCount()) {
          for (int i = 0; i < other->TagCount() && walked == nullptr; ++i)
            if (TIndexTag* t = other->TagAt(i);
                t != nullptr && t->TagName == tag->TagName && t->HeaderPos == tag->HeaderPos)
              walked = t;
        }
        if (walked != nullptr) {
          groups.push_back({{tag, walked}});
          others.push_back(std::move(other));
          continue;
        }
      }
      groups[own].push_back({tag, tag});
    }
  }
  std::vector<std::vector<int8_t>> results(groups.size());
  RunOnThreads(
      static_cast<int>(groups.size()), jobs,
      [&](int g) {
        for (const TWalk& w : groups[static_cast<size_t>(g)])
          results[static_cast<size_t>(g)].push_back(WalkTieOrder(*w.Walked));
      },
      true);
  for (size_t g = 0; g < groups.size(); ++g)
    for (size_t i = 0; i < groups[g].size(); ++i) groups[g][i].Tag->TieOrder = results[g][i];
}

bool RebuildFiles(const std::vector<TIndexFile*>& files, int jobs) {
  std::vector<TIndexFile*> together;
  for (TIndexFile* f : files) {
    if (!f->RebuildsInSteps() || f->Owner == nullptr || f->Owner != files.front()->Owner) {
      if (!f->Reindex()) return false;
    } else {
      together.push_back(f);
    }
  }
  if (together.empty()) return true;
  for (TIndexFile* f : together)
    if (!f->PrepareRebuild()) return false;
  ReadTieOrders(together, jobs);
  size_t prepared = 0;
  while (prepared < together.size() && LockAndFlush(*together[prepared])) ++prepared;
  bool ok = prepared == together.size() && ReplaceFrom(together, 0, [&] {
              return BuildTogether(together, *together[0]->Owner, jobs);
            });
  for (size_t i = 0; i < prepared; ++i) ok = together[i]->Unlock() && ok;
  return ok;
}

}  // namespace keyscope
