#include "vorin/util/ReplaceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

constexpr int MAX_LINKS = 40;
// A temporary younger than this may belong to a writer on another machine sharing the folder,
// whose process this machine cannot see.
constexpr time_t STALE_AFTER_SECONDS = 60;

struct Place {
    std::string folder;  // "." for the working folder
    std::string name;
};

Place placeOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder == ".") return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The extension of a file name, dot included; none for a name that only starts with a dot.
std::string_view extensionOf(std::string_view name) {
    const size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot);
}

[[noreturn]] void fail(const std::string& path, const std::string& why, int code) {
    throw IOError(path + " :: " + why, code);
}

// Of a temporary of name (see replaceFile): the writer's process id, or 0 when file is none.
pid_t writerOf(std::string_view file, const std::string& name) {
    const std::string_view ext = extensionOf(name);
    if (file.size() < name.size() + 2 || file[0] != '.' || file.substr(1, name.size()) != name ||
        file[name.size() + 1] != '.')
        return 0;
    std::string_view rest = file.substr(name.size() + 2);
    const std::string tail = ".part" + std::string(ext);
    if (rest.size() <= tail.size() || rest.substr(rest.size() - tail.size()) != tail) return 0;
    rest.remove_suffix(tail.size());
    // What is left is "<pid>.<token>": the library's token is a counter, the Python package's
    // (python/vorin/files.py) letters, digits and underscores.
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return 0;
    long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
    if (ec != std::errc() || end != rest.data() + dot || pid <= 0) return 0;
    const std::string_view token = rest.substr(dot + 1);
    constexpr std::string_view TOKEN_CHARS =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    if (token.empty() || token.find_first_not_of(TOKEN_CHARS) != std::string_view::npos) return 0;
    return static_cast<pid_t>(pid);
}

bool running(pid_t pid) {
    // EPERM: it runs, under another user.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Removes what earlier saves of the target left behind when they died; see replaceFile. Nothing
// here may fail the save: a leftover that cannot be removed is simply left.
void removeStaleTemporaries(const Place& target) {
    DIR* dir = ::opendir(target.folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t pid = writerOf(entry->d_name, target.name);
        if (pid == 0 || pid == ::getpid() || running(pid)) continue;
        const std::string file = join(target.folder, entry->d_name);
        struct stat st;
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime < STALE_AFTER_SECONDS) continue;
        stale.push_back(file);
    }
    ::closedir(dir);
    for (const std::string& file : stale) ::unlink(file.c_str());
}

// A new temporary beside the target; the counter makes names unique within the process, and a
// leftover of an earlier process of the same id is stepped over.
std::unique_ptr<FileHandle> createTemporary(const Place& target, const std::string& path,
                                            std::string& temporary) {
    static std::atomic<unsigned> counter{0};
    const std::string ext(extensionOf(target.name));
    for (int attempt = 0;; ++attempt) {
        temporary = join(target.folder, "." + target.name + "." + std::to_string(::getpid()) +
                                            "." + std::to_string(counter.fetch_add(1)) + ".part" +
                                            ext);
        try {
            return std::make_unique<FileHandle>(temporary, FileHandle::Mode::CreateNew, path);
        } catch (const IOError& e) {
            if (e.code() != EEXIST || attempt == 100) throw;
        }
    }
}

}  // namespace

std::string saveTarget(const std::string& path) {
    std::string at = path;
    for (int links = 0;; ++links) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return at;  // a new file, or where a dangling link points
            throwIOError(path);
        }
        if (!S_ISLNK(st.st_mode)) return at;
        if (links == MAX_LINKS) fail(path, "too many levels of symbolic links", ELOOP);
        std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
        if (n < 0) throwIOError(path);
        if (static_cast<size_t>(n) == text.size()) fail(path, "a link changed as it was read", EAGAIN);
        const std::string next(text.data(), static_cast<size_t>(n));
        at = next.starts_with('/') ? next : join(placeOf(at).folder, next);
    }
}

void replaceFile(const std::string& path, const std::function<void(FileHandle& file)>& write) {
    const std::string target = saveTarget(path);
    // A link the kernel follows by itself (a descriptor under /proc/self/fd, a file deleted while
    // open) has a text that names no place in the file system: a rename there would write a new
    // file somewhere else and leave the real one as it was. The file reached through the path
    // and the one the link's text names must be the same.
    if (target != path) {
        struct stat through, named;
        if (::stat(path.c_str(), &through) == 0 &&
            (::stat(target.c_str(), &named) != 0 || named.st_dev != through.st_dev ||
             named.st_ino != through.st_ino))
            throw IOError(path + " leads to a file that cannot be replaced by name", EINVAL);
    }
    const Place place = placeOf(target);
    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) throwIOError(path);
    if (exists && !S_ISREG(existing.st_mode))
        throw IOError(path + " is not a regular file", S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);

    removeStaleTemporaries(place);
    std::string temporary;
    std::unique_ptr<FileHandle> file = createTemporary(place, path, temporary);
    try {
        if (exists && ::fchmod(file->fd(), existing.st_mode & 07777) != 0) throwIOError(path);
        write(*file);
        if (::fsync(file->fd()) != 0) throwIOError(path);
        file->close();
        if (::rename(temporary.c_str(), target.c_str()) != 0) throwIOError(path);
    } catch (...) {
        file.reset();
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename itself becomes durable with the folder; a folder that cannot be synced (some
    // file systems refuse) leaves the complete file in place all the same.
    const int folder = ::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

}  // namespace vorin
