// Inputs the fuzz targets once failed on, replayed as those targets read them. Each runs in a child
// process whose address space may grow by a bounded amount only, so a reader that lets a file size
// its allocations fails here instead of exhausting the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/dataset/FormatHandler.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Params.h"

namespace vorin {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

const std::filesystem::path REGRESSIONS =
    std::filesystem::path(VORIN_SOURCE_DIR) / "tests/data/fuzz_regressions";

constexpr rlim_t GROWTH_ALLOWED = 512ull << 20;

// The process's mapped address space, from /proc/self/status.
rlim_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            rlim_t kb = 0;
            status >> kb;
            return kb << 10;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

void limitGrowth() {
    const rlim_t limit = mappedBytes() + GROWTH_ALLOWED;
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(3);
}

// Makes the folder the working directory while it lives: headers name their data files relative
// to it, as the fuzz targets' scratch folder does.
class WorkIn {
  public:
    explicit WorkIn(const std::string& dir) : home_(::open(".", O_RDONLY | O_DIRECTORY)) {
        if (home_ < 0 || ::chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
    }
    ~WorkIn() {
        if (home_ >= 0 && ::fchdir(home_) != 0) ADD_FAILURE() << "cannot return";
        ::close(home_);
    }
    WorkIn(const WorkIn&) = delete;
    WorkIn& operator=(const WorkIn&) = delete;

  private:
    int home_;
};

// Exit status of a replay: 0 when the reader refused the file with a library error and kept what
// the dataset held, or accepted it and gave a well-formed result.
enum Outcome { SOUND = 0, DAMAGED = 1 };

template <class T>
Outcome readDataset(const std::string& file) {
    Dataset<T> ds(2, 3);
    const auto before = ds.vecs;
    try {
        ds.readFromFile(file);
    } catch (const MessageError&) {
        return ds.vecs.data() == before.data() && ds.rows() == 2 ? SOUND : DAMAGED;
    }
    for (auto row : ds.vecs) {
        if (static_cast<int>(row.size()) != ds.cols()) return DAMAGED;
    }
    return SOUND;
}

Outcome readMatchFile(const std::string& file) {
    Dataset<float> ds;
    ds.match = allocate2D<int>(1, 1);
    ds.match[0][0] = 42;
    const auto before = ds.match;
    try {
        ds.readMatches(file);
    } catch (const MessageError&) {
        return ds.match.data() == before.data() && ds.match[0][0] == 42 ? SOUND : DAMAGED;
    }
    for (auto row : ds.match) {
        if (row.size() != ds.match[0].size()) return DAMAGED;
    }
    return SOUND;
}

Outcome loadParams(const std::string& file) {
    try {
        Params p;
        p.load(file);
        p.save("again");
        Params q;
        q.load("again");
        if (p.size() != q.size()) return DAMAGED;
        for (const auto& [key, value] : p.items()) {
            if (!q.contains(key) || q.at(key).toStringImpl() != value.toStringImpl())
                return DAMAGED;
        }
    } catch (const MessageError&) {
    }
    return SOUND;
}

// Does with the stored input what the fuzz target named by its folder does.
Outcome replay(const std::string& target, const std::string& bytes) {
    if (target == "fuzz_binary") {
        // Byte 0: element type (bit 0 set: unsigned byte); byte 1: header length; then header
        // and data file.
        if (bytes.size() < 2) return SOUND;
        const size_t header = std::min<size_t>(static_cast<uint8_t>(bytes[1]), bytes.size() - 2);
        writeFile("input", bytes.substr(2, header));
        writeFile("d.bin", bytes.substr(2 + header));
        return (bytes[0] & 1) ? readDataset<uint8_t>("input") : readDataset<float>("input");
    }
    writeFile("input", bytes);
    if (target == "fuzz_dat_float") return readDataset<float>("input");
    if (target == "fuzz_dat_ubyte") return readDataset<uint8_t>("input");
    if (target == "fuzz_matches") return readMatchFile("input");
    if (target == "fuzz_params") return loadParams("input");
    ADD_FAILURE() << "no fuzz target " << target;
    return DAMAGED;
}

std::vector<std::filesystem::path> storedInputs() {
    std::vector<std::filesystem::path> files;
    for (const auto& target : std::filesystem::directory_iterator(REGRESSIONS)) {
        for (const auto& f : std::filesystem::directory_iterator(target.path())) {
            files.push_back(f.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzRegressionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerFormats();
        logger().removeOutputs();
    }
    TempFolder folder;
};

TEST_F(FuzzRegressionTest, EveryStoredInputIsReadSoundlyInBoundedMemory) {
    const auto inputs = storedInputs();
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.string());
        const std::string bytes = readFile(input.string());
        const std::string target = input.parent_path().filename().string();
        EXPECT_EXIT(
            {
                WorkIn here(folder.path());
                limitGrowth();
                std::_Exit(replay(target, bytes));
            },
            ::testing::ExitedWithCode(SOUND), "");
    }
}

// A header may claim any column count; a data file shorter than one such row holds no rows, and
// must not make the reader set aside a row-sized buffer first (a 24-byte header once asked for
// 2.5 GB: the conversion scratch row was sized from the header alone).
TEST_F(FuzzRegressionTest, HugeColumnCountWithShortDataReadsNoRows) {
    struct Case {
        const char* header;
        bool ubyte;
    } cases[] = {
        {"BINARY d.bin 625262526 float\n", true},    // stored float, read as unsigned byte
        {"BINARY d.bin 2000000000 ubyte\n", false},  // stored unsigned byte, read as float
    };
    WorkIn here(folder.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        writeFile("hdr", c.header);
        writeFile("d.bin", "xyz");
        EXPECT_EXIT(
            {
                limitGrowth();
                int rows = -1;
                if (c.ubyte) {
                    Dataset<uint8_t> ds;
                    ds.readFromFile("hdr");
                    rows = ds.rows();
                } else {
                    Dataset<float> ds;
                    ds.readFromFile("hdr");
                    rows = ds.rows();
                }
                std::_Exit(rows == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The data path is the header's to choose. A directory (the fuzzer's pick was ".") once read as an
// empty matrix or failed only on reading, and a FIFO made the reader wait for a writer forever.
TEST_F(FuzzRegressionTest, DataPathThatIsNoRegularFileIsAnError) {
    WorkIn here(folder.path());
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    for (const char* header :
         {"BINARY pipe 4 float\n", "BINARY dir 1 ubyte\n", "BINARY dir 100000 float\n"}) {
        SCOPED_TRACE(header);
        writeFile("hdr", header);
        EXPECT_EXIT(
            {
                ::alarm(10);
                Dataset<float> ds;
                std::string message;
                try {
                    ds.readFromFile("hdr");
                } catch (const VORINException& e) {
                    message = e.what();
                }
                std::_Exit(message.find(":: not a regular file") != std::string::npos ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace vorin
