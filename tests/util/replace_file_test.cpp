// Saving a file whole or not at all, into what the name really is.
#include "vorin/util/ReplaceFile.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/temp_folder.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// Sorted because a directory iterator gives names in no particular order. Names starting with a
// dot are included, so leftover temporaries show up in the comparisons.
std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The lambda's parameter type selects the text form of replaceFile; tests that take a FileHandle
// use the other form.
void save(const std::string& path, const std::string& text) {
    replaceFile(path, [&](TextOutput& out) { out.write(text); });
}

// A process id that no process has: a child's, after it ended and was reaped.
pid_t endedProcess() {
    // The child leaves through _exit, which skips the exit handlers and buffered output inherited
    // from the test process. Waiting matters as well: until it is reaped, an ended child still
    // occupies its process id.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Sets both access and modification time back. A failed assertion here returns from this helper
// only, and the calling test goes on.
void ageBy(const std::string& path, time_t seconds) {
    const time_t then = ::time(nullptr) - seconds;
    const utimbuf times{then, then};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(ReplaceFile, WhatIsNotARegularFileIsRefusedBeforeAnythingIsWritten) {
    TempFolder dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    const std::string linkToFifo = dir.file("to-pipe");
    // The link text is relative, so it resolves against the link's own folder and leads to the
    // pipe beside it.
    ASSERT_EQ(::symlink("pipe", linkToFifo.c_str()), 0);
    std::vector<std::string> targets{fifo, folder, linkToFifo};
    // A device node: safe to aim at only because the refusal comes before any write, and then
    // only where the process could not replace it anyway.
    if (::geteuid() != 0) targets.push_back("/dev/null");
    const auto before = entries(dir.path());
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // The flag shows whether the refusal came before the writer was called, not just before
        // the final rename.
        bool called = false;
        EXPECT_EQ(VORIN_ERROR_TEXT(replaceFile(target, [&](FileHandle&) { called = true; })),
                  target + " is not a regular file");
        EXPECT_FALSE(called);
    }
    EXPECT_EQ(entries(dir.path()), before) << "no temporary was made";
    struct stat st;
    // lstat looks at the name itself, so a regular file renamed over the pipe would be noticed.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(ReplaceFile, ASymlinkIsWrittenThroughToItsTargetAndStaysALink) {
    TempFolder dir;
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_directory(dir.file("links"));
    const std::string target = dir.file("real/data.txt");
    writeFile(target, "old");
    // 0640 differs from the 0644 that a new file gets under the usual umask, so permissions that
    // were not carried over would show.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // A relative link to a link elsewhere, and a dangling link whose target the save creates.
    const std::string first = dir.file("links/first");
    const std::string second = dir.file("second");
    ASSERT_EQ(::symlink(target.c_str(), second.c_str()), 0);
    // The chain runs from links/first to second and on to real/data.txt. The ".." counts from the
    // links folder, so resolving it against the working directory would lead elsewhere.
    ASSERT_EQ(::symlink("../second", first.c_str()), 0);
    const std::string dangling = dir.file("links/dangling");
    ASSERT_EQ(::symlink("../real/new.txt", dangling.c_str()), 0);

    // saveTarget follows the whole chain and gives the final file, not the next link.
    EXPECT_EQ(saveTarget(first), target);
    save(first, "new contents");
    save(dangling, "made");

    EXPECT_TRUE(std::filesystem::is_symlink(first));
    EXPECT_TRUE(std::filesystem::is_symlink(second));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(readFile(target), "new contents");
    EXPECT_EQ(readFile(dir.file("real/new.txt")), "made");
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0640))
        << "the replaced file keeps its permissions";
    // The exact listings also prove that no temporary stayed behind, neither beside the target nor
    // beside the link.
    EXPECT_EQ(entries(dir.file("real")), (std::vector<std::string>{"data.txt", "new.txt"}));
    EXPECT_EQ(entries(dir.file("links")), (std::vector<std::string>{"dangling", "first"}));

    // The link names itself, so following it never ends. The error must carry the path the caller
    // gave.
    const std::string loop = dir.file("loop");
    ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
    EXPECT_EQ(VORIN_ERROR_TEXT(save(loop, "x")), loop + " :: too many levels of symbolic links");
}

// A link into /proc/self/fd reads as "/memfd:name (deleted)" or "pipe:[n]": following its text
// once made a new file of that name in / and left the memory file empty.
TEST(ReplaceFile, ALinkWhoseTextNamesNoPlaceIsRefusedAndNothingIsWritten) {
    TempFolder dir;
    // A memory file has no entry in any directory; it can be reached only through its descriptor,
    // here by way of /proc.
    const int memory = ::memfd_create("vorin-replace-test", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    const std::string link = dir.file("to-memory");
    ASSERT_EQ(::symlink(("/proc/self/fd/" + std::to_string(memory)).c_str(), link.c_str()), 0);
    // Keeps the place that the link's text suggests, so that the test can check afterwards that
    // nothing was created there.
    const std::string named = saveTarget(link);
    bool called = false;
    EXPECT_EQ(VORIN_ERROR_TEXT(replaceFile(link, [&](FileHandle&) { called = true; })),
              link + " leads to a file that cannot be replaced by name");
    EXPECT_FALSE(called);
    struct stat st;
    EXPECT_NE(::lstat(named.c_str(), &st), 0) << named << " was made";
    // The size is read through the descriptor, the one sure way to the memory file, and shows that
    // it was not written to.
    ASSERT_EQ(::fstat(memory, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"to-memory"});
    ::close(memory);
}

TEST(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoTemporaryAndErrorsNameThePath) {
    TempFolder dir;
    const std::string path = dir.file("kept.dat");
    writeFile(path, "previous");
    EXPECT_EQ(VORIN_ERROR_TEXT(replaceFile(path,
                                           [](TextOutput& out) {
                                               // Some output is produced before the exception, so
                                               // the old contents survive only if the writing went
                                               // somewhere other than the target itself. The
                                               // exception must reach the caller with its text
                                               // unchanged.
                                               out.write("half");
                                               throw VORINException("stopped");
                                           })),
              "stopped");
    EXPECT_EQ(readFile(path), "previous");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"kept.dat"});
    // The folder is missing, so no temporary can be created in it. The message still names the
    // requested path and not that of a temporary.
    const std::string nowhere = dir.file("missing/file.dat");
    EXPECT_EQ(VORIN_ERROR_TEXT(save(nowhere, "x")), nowhere + " :: No such file or directory");
}

// A temporary is named with a dot, the target's name, a process id, a number and ".part.vorin".
// The five files differ from one another in one respect at a time: only the one that belongs to
// this target, comes from an ended process, is old and has the full ending may be removed.
TEST(ReplaceFile, ASaveRemovesTheStaleTemporariesOfItsTargetOnly) {
    TempFolder dir;
    const std::string path = dir.file("index.vorin");
    const pid_t ended = endedProcess();
    const std::string dead = ".index.vorin." + std::to_string(ended) + ".0.part.vorin";
    const std::string deadButFresh = ".index.vorin." + std::to_string(ended) + ".1.part.vorin";
    const std::string alive = ".index.vorin.1.0.part.vorin";  // init runs as long as the machine
    const std::string otherTarget = ".other.vorin." + std::to_string(ended) + ".0.part.vorin";
    const std::string notOurs = ".index.vorin." + std::to_string(ended) + ".0.part";
    for (const std::string& name : {dead, deadButFresh, alive, otherTarget, notOurs}) {
        writeFile(dir.file(name), "left behind");
        // An hour back makes a file count as old. The fresh one keeps the current time and must
        // survive although its process has ended.
        if (name != deadButFresh) ageBy(dir.file(name), 3600);
    }
    save(path, "saved");
    EXPECT_EQ(readFile(path), "saved");
    // Everything but the dead, aged temporary remains, together with the newly saved file.
    std::vector<std::string> expected{deadButFresh, alive, otherTarget, notOurs, "index.vorin"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
}

}  // namespace
}  // namespace vorin
