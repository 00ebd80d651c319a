// Saving a file whole or not at all. Every writer of the library that replaces a file goes
// through replaceFile, so that a failed or interrupted save never leaves a partial file under the
// name and never turns what the name was (a device, a pipe, a folder) into a regular file.
#pragma once

#include <concepts>
#include <functional>
#include <string>

#include "vorin/util/FileUtils.h"
#include "vorin_export.h"

namespace vorin {

// The file a save into path replaces: path itself, or, for a symbolic link, the file the links
// lead to (which need not exist yet). A chain of more than 40 links is an error.
VORIN_EXPORT std::string saveTarget(const std::string& path);

// Calls write with a new temporary file beside path's target, flushes it to disk, renames it
// over the target and flushes the folder. A target that exists and is not a regular file is
// refused before anything is written: IOError("<path> is not a regular file"). An existing
// target's permissions carry over to the new file. Every error names path; on any failure the
// temporary is removed and the target stays as it was. write's errors pass through as they are.
//
// The temporary is ".<name>.<pid>.<n>.part<ext>" (name the target's file name, ext its
// extension). Before it is made, temporaries of the same target that their writer left behind —
// its process no longer runs on this machine and the file is untouched for a minute — are removed.
VORIN_EXPORT void replaceFile(const std::string& path,
                              const std::function<void(FileHandle& file)>& write);

// replaceFile with the temporary's contents given as text or as raw bytes.
template <class F>
requires std::invocable<F&, TextOutput&>
void replaceFile(const std::string& path, F&& callback) {
    replaceFile(path, [&](FileHandle& file) {
        TextOutput out(file);
        callback(out);
        out.flush();
    });
}

template <class F>
requires std::invocable<F&, RawOutput&>
void replaceFile(const std::string& path, F&& callback) {
    replaceFile(path, [&](FileHandle& file) {
        RawOutput out(file);
        callback(out);
    });
}

}  // namespace vorin
