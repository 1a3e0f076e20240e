#include "cli/file_status.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirelkast::codec {

#if defined(_WIN32)

// Windows keeps times in 100 ns units that the C runtime's stat does not
// give: the caller states the files itself.
bool file_status_available() { return false; }

std::vector<FileStatus> status_of(const std::vector<std::string>& paths, int) {
    return std::vector<FileStatus>(paths.size());
}

std::vector<FileStatus> status_in(const std::string&, const std::vector<std::string>& names, int) {
    return std::vector<FileStatus>(names.size());
}

#else

bool file_status_available() { return true; }

namespace {

// stat of `path`, relative to the folder open as `folder` (AT_FDCWD: none).
FileStatus stat_one(const std::string& path, int folder = AT_FDCWD) {
    FileStatus status;
    struct stat found;
    if (path.find('\0') != std::string::npos || ::fstatat(folder, path.c_str(), &found, 0) != 0) return status;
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

// stat_one of each path, spread over up to `threads` threads.
std::vector<FileStatus> status_spread(const std::vector<std::string>& paths, int threads, int folder) {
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
                found[i] = stat_one(paths[i], folder);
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

}  // namespace

std::vector<FileStatus> status_of(const std::vector<std::string>& paths, int threads) {
    return status_spread(paths, threads, AT_FDCWD);
}

std::vector<FileStatus> status_in(const std::string& folder, const std::vector<std::string>& names, int threads) {
    int opened = folder.find('\0') == std::string::npos
                     ? ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : -1;
    if (opened < 0) {  // stated by their whole paths, as status_of does
        std::vector<std::string> paths;
        paths.reserve(names.size());
        for (const auto& name : names) paths.push_back(folder + name);
        return status_spread(paths, threads, AT_FDCWD);
    }
    std::vector<FileStatus> found;
    try {
        found = status_spread(names, threads, opened);
    } catch (...) {
        ::close(opened);
        throw;
    }
    ::close(opened);
    return found;
}

#endif

}  // namespace mirelkast::codec
