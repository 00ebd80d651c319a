// Parameter files, read from memory: whatever load accepts must come back unchanged through save
// and load from the file written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "FuzzFiles.h"
#include "vorin/util/Params.h"

namespace {

std::vector<std::pair<std::string, std::string>> texts(const vorin::Params& p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, value] : p.items()) out.emplace_back(key, value.toStringImpl());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorin::fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string again = vorin::fuzz::scratch().path() + "/again";
    vorin::MemoryInput in = vorin::fuzz::memoryInput(data, size);
    vorin::Params p;
    p["checks"] = 32;
    try {
        p.load(in);
        p.save(again);
        vorin::Params q;
        q.load(again);
        if (texts(p) != texts(q)) std::abort();
    } catch (const vorin::MessageError&) {
    }
    return 0;
}
