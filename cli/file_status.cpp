#include "cli/file_status.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace mirelkast::codec {

#if defined(_WIN32)

// Windows keeps times in 100 ns units that the C runtime's stat does not
// give: the caller states the files itself.
bool file_status_available() { return false; }

std::vector<FileStatus> status_of(const std::vector<std::string>& paths, int) {
    return std::vector<FileStatus>(paths.size());
}

#else

bool file_status_available() { return true; }

namespace {

FileStatus stat_one(const std::string& path) {
    FileStatus status;
    struct stat found;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &found) != 0) return status;
    status.found = true;
    status.size = static_cast<std::int64_t>(found.st_size);
#if defined(__APPLE__)
    const struct timespec& mtime = found.st_mtimespec;
#else
    const struct timespec& mtime = found.st_mtim;
#endif
    status.mtime_ns = static_cast<std::int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
    return status;
}

}  // namespace

std::vector<FileStatus> status_of(const std::vector<std::string>& paths, int threads) {
    std::vector<FileStatus> found(paths.size());
    // A stat of a cached inode costs a microsecond or two: a thread is
    // worth it only for a few thousand of them.
    constexpr std::size_t per_thread = 2048;
    std::size_t wanted = std::min<std::size_t>(std::max(threads, 1), paths.size() / per_thread + 1);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        constexpr std::size_t batch = 256;
        for (std::size_t begin; (begin = next.fetch_add(batch)) < paths.size();)
            for (std::size_t i = begin, end = std::min(begin + batch, paths.size()); i < end; ++i)
                found[i] = stat_one(paths[i]);
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // no more threads: the ones there do the rest
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    return found;
}

#endif

}  // namespace mirelkast::codec
