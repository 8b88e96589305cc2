// One scan of a table for the tags of a rebuild (see build_scan.h).
#include "engine/core/build_scan.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>

#include "engine/base/context.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/table_file.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_sorter.h"
#include "engine/core/key_value.h"
#include "engine/core/owner_scan.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/expression.h"

namespace keyscope {

namespace {

// Keeps this thread's report counts over a piece of work done under a
// context of its own, whose reports are made again or dropped.
class TKeepReportCounts {
 public:
  TKeepReportCounts() : reports_(ReportCount), lastError_(LastError) {}
  ~TKeepReportCounts() {
    ReportCount = reports_;
    LastError = lastError_;
  }
  TKeepReportCounts(const TKeepReportCounts&) = delete;
  TKeepReportCounts& operator=(const TKeepReportCounts&) = delete;

 private:
  uint32_t reports_;
  int16_t lastError_;
};

// Records per chunk of the ring, and chunks in the ring.
constexpr int32_t kChunkRecords = 4096;
constexpr int kRingChunks = 4;

struct TReport {
  int16_t Code, SubCode;
  std::string Name;
};

// An engine context for a thread: the caller's settings, reports collected.
struct TThreadContext {
  explicit TThreadContext(const TEngineSettings& settings) {
    Context.Settings = settings;
    Context.ErrorSink = [this](int16_t code, int16_t subCode, const char* name) {
      Reports.push_back({code, subCode, name != nullptr ? name : ""});
    };
  }
  void ReportAgain() const {
    for (const TReport& r : Reports) ReportError(r.Code, r.SubCode, r.Name);
  }
  TEngineContext Context;
  std::vector<TReport> Reports;
};

// The table as a thread's expressions see it: the owner's layout, and the
// record the thread is at.
class TRecordView : public TTableFile {
 public:
  explicit TRecordView(TTableFile& owner) : TTableFile(owner.FileName, 0) {
    FileName = owner.FileName;
    std::copy(std::begin(owner.HeaderImage), std::end(owner.HeaderImage), HeaderImage);
    RecCount = owner.RecCount;
    HeaderLength = owner.HeaderLength;
    RecordLength = owner.RecordLength;
    FieldCount = owner.FieldCount;
    Fields = owner.Fields;
    FieldFlags = owner.FieldFlags;
    for (int i = 0; i < FieldCount; ++i) longNames_.push_back(owner.LongFieldName(i));
  }
  int32_t Move(int32_t) override { return 0; }
  std::string LongFieldName(int fieldIndex) override {
    return fieldIndex >= 0 && static_cast<size_t>(fieldIndex) < longNames_.size()
               ? longNames_[static_cast<size_t>(fieldIndex)]
               : std::string();
  }

 private:
  std::vector<std::string> longNames_;
};

// Whether the record's bytes are all a thread needs to evaluate the tags:
// the engine's own table without an evaluation hook, memo fields or null
// flags.
bool RecordsSuffice(TTableFile& table) {
  if (typeid(table) != typeid(TDbfTable) || static_cast<TDbfTable&>(table).OnEvaluate) return false;
  for (int i = 0; i < table.FieldCount; ++i) {
    const size_t at = static_cast<size_t>(i) * kFieldDescriptorSize + kFieldType;
    if (at >= table.Fields.size()) return false;
    const char type = table.Fields[at];
    if (type == 'M' || type == 'G' || type == 'W' || table.FieldNullable(i)) return false;
  }
  return true;
}

// One tag's evaluation on the calling thread, through the owner table: the
// steps of ScanOwner for one record of a build.
struct TTableEvaluation {
  explicit TTableEvaluation(const TTagBuild& build) : Build(build) {}
  TTagBuild Build;
  TExpression* Compiled = nullptr;
  TExprValue Value;
  std::string ForValue, Text, Key;

  bool Record(int32_t recNo) {
    TIndexTag& tag = *Build.Tag;
    const uint32_t reports = ReportCount;
    bool evaluated = true, admitted = true;
    if (tag.HasFor && !tag.ForExpr.empty()) {
      ForValue.assign(1, 'T');
      char type = 'L';
      evaluated = EvaluateForScan(tag, tag.ForExpr, ForValue, type) && type == 'L';
      admitted = evaluated && ForAdmits(ForValue);
    }
    if (admitted) {
      // The owner's evaluation hook may give a record no key ('<') or
      // several ('+', asked again for the next).
      char type = '@';
      do {
        Text.assign(1, '^');
        type = '@';
        const bool ok = EvaluateRecordKey(tag, Compiled, Value, Text, Key, type);
        if (type == '<') break;
        evaluated = evaluated && ok;
        if (Build.Sorter != nullptr) Build.Sorter->AddKey(Build.NegateRecNo ? -recNo : recNo, Key);
      } while (type == '+' && evaluated);
    }
    if (evaluated) return true;
    // Every failure of a build is heard of.
    if (ReportCount == reports)
      ReportError(kErrExpression, kSubExpression, admitted ? tag.KeyExpr : tag.ForExpr);
    return false;
  }
};

// One tag's evaluation on a thread, through expressions compiled against
// the thread's record view.
struct TViewEvaluation {
  TTagBuild Build;
  std::unique_ptr<TExpression> KeyExpr, ForExpr;
  TExpression* KeyPtr = nullptr;
  TExprValue Value, ForValue;
  std::string Text, Key;
  int64_t FailedAt = -1;  // index in the scan of the first record it could not evaluate
  int32_t FailedRecNo = 0;

  // False when the record gave no value; nothing is offered then.
  bool Record(int32_t recNo) {
    TIndexTag& tag = *Build.Tag;
    if (ForExpr != nullptr) {
      if (!ForExpr->Evaluate(ForValue) || ForValue.Type != 'L') return false;
      if (!ForValue.Logical) return true;
    }
    char type = '@';
    Text.assign(1, '^');
    if (!EvaluateRecordKey(tag, KeyPtr, Value, Text, Key, type)) return false;
    Build.Sorter->AddKey(Build.NegateRecNo ? -recNo : recNo, Key);
    return true;
  }
};

// The records read, shared by the threads: a ring of chunks.
struct TRing {
  std::mutex Mutex;
  std::condition_variable Filled, Freed;
  int64_t Chunks = 0;  // chunks filled so far
  bool Ended = false;
  std::vector<int64_t> Done;  // per thread: chunks it has finished
  struct Chunk {
    std::string Bytes;
    std::vector<int32_t> RecNos;
    int64_t First = 0;  // index of its first record in the scan
  };
  Chunk Slots[kRingChunks];
};

// A thread's share of the tags.
struct TWorker {
  TWorker(TTableFile& table, const TEngineSettings& settings) : View(table), Thread(settings) {}
  TRecordView View;
  TThreadContext Thread;
  std::vector<TViewEvaluation> Tags;

  void Chunk(const TRing::Chunk& chunk, uint16_t length) {
    const size_t n = chunk.RecNos.size();
    for (size_t i = 0; i < n; ++i) {
      View.RecordBuffer.assign(chunk.Bytes, i * length, length);
      View.RecNo = chunk.RecNos[i];
      for (TViewEvaluation& t : Tags) {
        if (t.FailedAt >= 0) continue;
        if (!t.Record(View.RecNo)) {
          t.FailedAt = chunk.First + static_cast<int64_t>(i);
          t.FailedRecNo = View.RecNo;
        }
      }
    }
  }
  void SortAll() {
    for (TViewEvaluation& t : Tags)
      if (t.FailedAt < 0) (void)t.Build.Sorter->Sort();
  }
};

// Every sorter's part of the budget, and the records to expect.
void Prepare(TTableFile& table, const std::vector<TTagBuild>& builds) {
  const int64_t share = Settings().SortMemory / std::max<int64_t>(1, std::ssize(builds));
  for (const TTagBuild& b : builds) {
    b.Sorter->SetMemory(share);
    b.Sorter->Expect(table.RecCount, static_cast<size_t>(std::max<int16_t>(b.Tag->KeyLength, 0)));
  }
}

// All on the calling thread (jobs 1, or a table the threads cannot read).
bool ScanHere(TTableFile& table, const std::vector<TTagBuild>& builds, int jobs) {
  std::vector<TTableEvaluation> tags;
  for (const TTagBuild& b : builds) tags.emplace_back(b);
  const int32_t count = table.RecCount;
  table.Progress(-1, 1, count);
  int32_t seen = 0;
  bool stopped = false;
  for (int32_t r = table.Move(kMoveFirst); r != 0 && !table.Eof && seen < count;
       r = table.Move(kMoveNext)) {
    ++seen;
    const int32_t recNo = table.RecNo;
    for (TTableEvaluation& t : tags) {
      if (!t.Record(recNo)) {
        stopped = true;
        break;
      }
    }
    table.Progress(1, recNo, 0);
    if (stopped) break;
  }
  table.Progress(0, 0, 0);
  // A table that ends before its record count could not read a record.
  if (stopped || seen != count) return false;
  bool sorted = true;
  std::vector<char> ok(builds.size(), 1);
  RunOnThreads(static_cast<int>(builds.size()), jobs, [&](int i) {
    ok[static_cast<size_t>(i)] = builds[static_cast<size_t>(i)].Sorter->Sort();
  });
  for (char k : ok) sorted = sorted && k != 0;
  return sorted;
}

// The earliest record a thread could not evaluate, evaluated again here
// for the first tag that failed there, so that its failure is reported as a
// scan reports it.
bool ReportFailure(TTableFile& table, const std::vector<std::unique_ptr<TWorker>>& workers,
                   const std::vector<TTagBuild>& builds, int64_t failedAt) {
  for (const TTagBuild& b : builds) {
    int32_t recNo = 0;
    for (const auto& w : workers)
      for (const TViewEvaluation& t : w->Tags)
        if (t.Build.Tag == b.Tag && t.FailedAt == failedAt) recNo = t.FailedRecNo;
    if (recNo == 0) continue;
    const uint32_t reports = ReportCount;
    TTableEvaluation again(b);
    again.Build.Sorter = nullptr;  // the build has failed: nothing is offered
    if (table.Move(recNo) == recNo) (void)again.Record(recNo);
    if (ReportCount == reports) ReportError(kErrExpression, kSubExpression, b.Tag->KeyExpr);
    return false;
  }
  return false;
}

}  // namespace

int BuildJobs() {
  const int32_t jobs = Settings().Jobs;
  return jobs > 0 ? jobs : Env().ProcessorCount();
}

void RunOnThreads(int count, int jobs, const std::function<void(int)>& work, bool quiet) {
  if (count <= 0) return;
  const int threads = std::max(1, std::min(jobs, count));
  if (threads == 1) {
    for (int i = 0; i < count; ++i) work(i);
    return;
  }
  std::vector<std::unique_ptr<TThreadContext>> contexts;
  for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<TThreadContext>(Settings()));
  // On this thread too a piece leaves the counts of reports as they were:
  // its reports are made again below, or dropped.
  auto piece = [&](int i) {
    TKeepReportCounts keep;
    TContextScope scope(contexts[static_cast<size_t>(i)]->Context);
    work(i);
  };
  std::vector<std::unique_ptr<TThread>> started;
  std::vector<int> here;
  for (int t = 0; t < threads; ++t) {
    auto run = [&piece, t, threads, count] {
      for (int i = t; i < count; i += threads) piece(i);
    };
    std::unique_ptr<TThread> thread = t == 0 ? nullptr : Env().StartThread(run);
    if (thread == nullptr)
      here.push_back(t);
    else
      started.push_back(std::move(thread));
  }
  for (int t : here)
    for (int i = t; i < count; i += threads) piece(i);
  for (auto& thread : started) thread->Join();
  if (!quiet)
    for (const auto& c : contexts) c->ReportAgain();
}

bool ScanForBuilds(TTableFile& table, const std::vector<TTagBuild>& builds, int jobs) {
  if (builds.empty()) return true;
  Prepare(table, builds);
  const int threads = std::min<int>(jobs, static_cast<int>(builds.size()));
  if (threads <= 1 || !RecordsSuffice(table)) return ScanHere(table, builds, jobs);

  // Each thread's expressions, compiled here (the notes of a compile were
  // made when the tag's own were); a text that does not compile against
  // the view leaves the scan to this thread.
  std::vector<std::unique_ptr<TWorker>> workers;
  for (int t = 0; t < threads; ++t) workers.push_back(std::make_unique<TWorker>(table, Settings()));
  {
    auto notes = std::move(ExprNoteHandler);
    ExprNoteHandler = nullptr;
    const uint32_t reports = ReportCount;
    bool compiled = true;
    {
      TThreadContext quiet(Settings());
      TContextScope scope(quiet.Context);
      for (size_t i = 0; i < builds.size() && compiled; ++i) {
        TWorker& w = *workers[i % static_cast<size_t>(threads)];
        TViewEvaluation t;
        t.Build = builds[i];
        TIndexTag& tag = *builds[i].Tag;
        t.KeyExpr = TExpression::Compile(tag.KeyExpr, &w.View, DialectFor(tag));
        t.KeyPtr = t.KeyExpr.get();
        if (tag.HasFor && !tag.ForExpr.empty())
          t.ForExpr = TExpression::Compile(tag.ForExpr, &w.View, DialectFor(tag));
        compiled =
            t.KeyExpr != nullptr && (t.ForExpr != nullptr || !tag.HasFor || tag.ForExpr.empty());
        w.Tags.push_back(std::move(t));
      }
    }
    ExprNoteHandler = std::move(notes);
    ReportCount = reports;
    if (!compiled) return ScanHere(table, builds, jobs);
  }

  TRing ring;
  ring.Done.assign(static_cast<size_t>(threads), 0);
  const uint16_t length = table.RecordLength;
  auto work = [&](int t) {
    TWorker& w = *workers[static_cast<size_t>(t)];
    TContextScope scope(w.Thread.Context);
    for (int64_t c = 0;; ++c) {
      {
        std::unique_lock<std::mutex> lock(ring.Mutex);
        ring.Filled.wait(lock, [&] { return ring.Chunks > c || ring.Ended; });
        if (ring.Chunks <= c) break;
      }
      w.Chunk(ring.Slots[c % kRingChunks], length);
      {
        std::lock_guard<std::mutex> lock(ring.Mutex);
        ring.Done[static_cast<size_t>(t)] = c + 1;
      }
      ring.Freed.notify_one();
    }
    w.SortAll();
  };
  // Threads that cannot be started leave their share to this thread, which
  // evaluates it on each chunk before handing the chunk on.
  std::vector<std::unique_ptr<TThread>> started;
  std::vector<int> here;
  for (int t = 0; t < threads; ++t) {
    std::unique_ptr<TThread> thread = Env().StartThread([&work, t] { work(t); });
    if (thread == nullptr)
      here.push_back(t);
    else
      started.push_back(std::move(thread));
  }
  for (int t : here) ring.Done[static_cast<size_t>(t)] = INT64_MAX;

  const int32_t count = table.RecCount;
  table.Progress(-1, 1, count);
  int32_t seen = 0;
  int64_t chunks = 0;
  TRing::Chunk* chunk = nullptr;
  auto publish = [&] {
    for (int t : here) {
      TKeepReportCounts keep;
      TContextScope scope(workers[static_cast<size_t>(t)]->Thread.Context);
      workers[static_cast<size_t>(t)]->Chunk(*chunk, length);
    }
    {
      std::lock_guard<std::mutex> lock(ring.Mutex);
      ring.Chunks = ++chunks;
    }
    ring.Filled.notify_all();
    chunk = nullptr;
  };
  for (int32_t r = table.Move(kMoveFirst); r != 0 && !table.Eof && seen < count;
       r = table.Move(kMoveNext)) {
    if (chunk == nullptr) {
      // The slot is free once every thread has finished the chunk it held.
      std::unique_lock<std::mutex> lock(ring.Mutex);
      ring.Freed.wait(lock, [&] {
        return std::all_of(ring.Done.begin(), ring.Done.end(),
                           [&](int64_t d) { return d >= chunks - kRingChunks + 1; });
      });
      chunk = &ring.Slots[chunks % kRingChunks];
      chunk->Bytes.clear();
      chunk->RecNos.clear();
      chunk->First = seen;
    }
    ++seen;
    const std::string& rec = table.RecordBuffer;
    const size_t have = std::min<size_t>(rec.size(), length);
    chunk->Bytes.append(rec, 0, have);
    chunk->Bytes.append(length - have, ' ');
    chunk->RecNos.push_back(table.RecNo);
    table.Progress(1, table.RecNo, 0);
    if (std::ssize(chunk->RecNos) == kChunkRecords) publish();
  }
  if (chunk != nullptr) publish();
  {
    std::lock_guard<std::mutex> lock(ring.Mutex);
    ring.Ended = true;
  }
  ring.Filled.notify_all();
  for (int t : here) {
    TKeepReportCounts keep;
    TContextScope scope(workers[static_cast<size_t>(t)]->Thread.Context);
    workers[static_cast<size_t>(t)]->SortAll();
  }
  for (auto& thread : started) thread->Join();
  table.Progress(0, 0, 0);

  // The earliest record that a thread could not evaluate; else the
  // sorters' own reports.
  int64_t failedAt = -1;
  for (const auto& w : workers)
    for (const TViewEvaluation& t : w->Tags)
      if (t.FailedAt >= 0 && (failedAt < 0 || t.FailedAt < failedAt)) failedAt = t.FailedAt;
  if (failedAt >= 0) return ReportFailure(table, workers, builds, failedAt);
  for (const auto& w : workers) w->Thread.ReportAgain();
  if (seen != count) return false;
  return std::all_of(workers.begin(), workers.end(),
                     [](const auto& w) { return w->Thread.Reports.empty(); });
}

}  // namespace keyscope
