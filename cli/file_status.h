// The size and modification time of many files at once, for --resume: a
// finished export of N pictures is checked by about 5 N stats (each
// picture's JPEG and annotation, each of its crops), which take most of a
// resumed run when made one after another from Python.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirelkast::codec {

struct FileStatus {
    bool found = false;          // false when stat failed (no such file, no access...)
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;   // as Python's st_mtime_ns gives it
};

// Whether status_of works here: it needs the nanoseconds of POSIX stat.
bool file_status_available();

// stat (following links) of each path, spread over up to `threads` threads.
std::vector<FileStatus> status_of(const std::vector<std::string>& paths, int threads);

// The same of folder + name for each of `names`, the folder's path walked
// once (the names stated from it), which makes a stat of a deep path a
// fraction of its cost.
std::vector<FileStatus> status_in(const std::string& folder, const std::vector<std::string>& names, int threads);

}  // namespace mirelkast::codec
