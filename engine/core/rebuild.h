// Rebuilding every tag of several index files of one table together: the
// table is read once for all their tags (ScanForBuilds, build_scan.h), the
// tags' keys are evaluated and sorted on up to jobs threads, and each file's
// pages are then written in the order one file after another would write
// them, so that the files are byte for byte those of Reindex file by file,
// whatever the number of jobs. Files of separate paths write their pages at
// the same time, each on one thread.
#pragma once

#include <vector>

namespace keyscope {

class TIndexFile;

// Rebuilds every tag of files, which share one owner table; each file is
// replaced as Reindex replaces it (TIndexFile::Replace), only when complete.
// A format that rebuilds only through Reindex is rebuilt by it, alone.
// Progress on the table: one reading phase for all the tags, then (-1, 2,
// keys), (2, keys written so far, 0) and (0, 0, 0) over all of them. False
// after a report; the files whose rebuild failed are as they were.
[[nodiscard]] bool RebuildFiles(const std::vector<TIndexFile*>& files, int jobs);

// ReadTieOrder for every tag of files, on up to jobs threads: the tags of one
// file each walked through an object of their own (TIndexFile::OpenToWalk)
// where the format gives one, else one after another. With one job, exactly
// ReadTieOrder tag by tag.
void ReadTieOrders(const std::vector<TIndexFile*>& files, int jobs);

}  // namespace keyscope
