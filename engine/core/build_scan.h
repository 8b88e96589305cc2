// The scan behind a rebuild of several tags of one table: the table is read
// once, every tag's FOR and key expressions are evaluated on each record and
// each admitted pair goes to that tag's sorter; then every sorter sorts what
// it holds, so that only the delivery of the keys (the pages) is left to the
// formats.
//
// Threads. With more than one job the records are read on the calling
// thread into a ring of chunks, and threads started through the platform
// layer each evaluate a share of the tags on every chunk, through
// expressions compiled against a record view of their own, and then sort
// their tags. A tag, its sorter and its compiled expressions are used by one
// thread only. The table, its progress calls, the error channel and the
// expression notes stay on the calling thread: a thread's reports are
// collected under an engine context of its own (a copy of the caller's
// settings) and made again on the calling thread after the join, and a
// record that a thread could not evaluate is evaluated again on the calling
// thread, which reports it as a one-thread scan does. A table whose
// evaluation needs more than the record's bytes (an evaluation hook, memo
// fields, null flags) is evaluated on the calling thread; only the sorts
// run on threads then.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace keyscope {

class TIndexTag;
class TKeySorter;
class TTableFile;

// One tag of a rebuild and the sorter (its format's builder) its keys go to.
struct TTagBuild {
  TIndexTag* Tag = nullptr;
  TKeySorter* Sorter = nullptr;
  bool NegateRecNo = false;  // the sorter takes the record numbers negated
};

// The jobs a rebuild runs at once: the Jobs setting, the processor count
// when it is 0.
int BuildJobs();

// Reads every record of table once and offers each build's sorter the
// stored key of every record its FOR expression admits (the owner's
// evaluation hook asked first, as ScanOwner does), then sorts every sorter
// (TKeySorter::Sort). The sorters share the SortMemory budget (each is given
// its part before the first key) and expect the table's record count.
// Progress: (-1, 1, RecCount), (1, RecNo, 0) per record, (0, 0, 0). False
// after a report: a record that could not be read (reported by the table), a
// record whose expressions gave no value (the earliest such record, the
// first of its tags in the order given), or a sorter that failed.
[[nodiscard]] bool ScanForBuilds(TTableFile& table, const std::vector<TTagBuild>& builds, int jobs);

// Runs work(0) .. work(count - 1) on up to jobs threads (the calling thread
// does what no thread was started for); the work makes no calls into the
// engine but file operations on handles of its own. Each piece runs under
// an engine context of its own, whose reports are made again on the calling
// thread, in the order of the pieces, after all have ended (unless quiet:
// they are dropped then).
void RunOnThreads(int count, int jobs, const std::function<void(int)>& work, bool quiet = false);

}  // namespace keyscope
