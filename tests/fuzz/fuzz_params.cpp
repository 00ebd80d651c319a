// Parameter files, read from memory: whatever load accepts must come back unchanged when the text
// save writes is loaded again. An input that starts with a comment line also goes through a file,
// saved and loaded by path (a file of the scratch folder), so that the file wrappers stay
// covered while most inputs cost no file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "FuzzFiles.h"
#include "vorin/util/Params.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorin::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorin::MemoryInput in = vorin::fuzz::memoryInput(data, size);
    vorin::Params p;
    p["checks"] = 32;
    try {
        p.load(in);
        const std::string text = p.fileText();
        vorin::MemoryInput saved("again", std::span<const char>(text.data(), text.size()));
        vorin::Params q;
        q.load(saved);
        // Keys have no '=' and values no line feed, so equal texts mean equal entries.
        if (q.size() != p.size() || q.fileText() != text) std::abort();
        if (size > 0 && data[0] == '#') {
            // A save replaces its file by a rename, so it goes to a real file of the scratch
            // folder, not to one of the memory files reached through a link.
            static const std::string again = vorin::fuzz::scratch().path() + "/saved.txt";
            p.save(again);
            vorin::Params r;
            r.load(again);
            ::unlink(again.c_str());
            if (r.fileText() != text) std::abort();
        }
    } catch (const vorin::MessageError&) {
    }
    return 0;
}
