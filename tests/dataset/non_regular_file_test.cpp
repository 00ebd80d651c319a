// Readers given something that is not a regular file. Readers pass over a file more than once and
// trust its size, so a pipe whose writer stays open once made a text matrix, a binary header, a
// match file or a parameter file wait forever, and a device could be read without end. Every case
// runs in a child under an alarm: a reader that blocks is killed and the case fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "support/temp_folder.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/dataset/FormatHandler.h"
#include "vorin/util/Params.h"

namespace vorin {
namespace {

using testing::TempFolder;
using testing::writeFile;

struct Reader {
    const char* name;
    std::function<void(const std::string&)> read;
    // What a pipe holds while its writer waits: a start the reader accepts, so that only the
    // missing rest could stop it.
    std::string start;
};

const Reader READERS[] = {
    {"float text matrix", [](const std::string& p) { Dataset<float>().readFromFile(p); },
     "1 2 3\n4 5 6\n7 8 9\n1 2 3\n4 5 6\n7 8 9\n1 2 3\n4 5 6\n7 8 9\n1 2 3\n4 5 6\n"},
    {"byte text matrix", [](const std::string& p) { Dataset<uint8_t>().readFromFile(p); },
     "1 2\n3 4\n5 6\n7 8\n"},
    {"binary header", [](const std::string& p) { Dataset<float>().readFromFile(p); },
     "BINARY\nd.bin\n4\n"},
    {"match file", [](const std::string& p) { Dataset<float>().readMatches(p); }, "0 1 2\n1 0 2\n"},
    {"parameter file", [](const std::string& p) { Params().load(p); }, "checks = 32\n"},
};

class SpecialFileTest : public ::testing::Test {
  protected:
    void SetUp() override { registerFormats(); }

    // Runs the reader on path in a child that must end within ten seconds with exactly
    // "<path> :: not a regular file".
    static void expectRefused(const Reader& reader, const std::string& path) {
        EXPECT_EXIT(
            {
                ::alarm(10);
                std::string message;
                try {
                    reader.read(path);
                } catch (const std::exception& e) {
                    message = e.what();
                }
                if (message == path + " :: not a regular file") std::_Exit(0);
                std::fprintf(stderr, "got \"%s\"\n", message.c_str());
                std::_Exit(1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    TempFolder dir;
};

TEST_F(SpecialFileTest, PipeWithItsWriterStillOpenIsRefusedAtOnce) {
    for (const Reader& reader : READERS) {
        SCOPED_TRACE(reader.name);
        const std::string path = dir.file("pipe");
        ::unlink(path.c_str());
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Read and write: the open does not wait for a reader, and the pipe keeps a writer for as
        // long as the child, which inherits the descriptor, lives.
        const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, reader.start.data(), reader.start.size()),
                  static_cast<ssize_t>(reader.start.size()));
        expectRefused(reader, path);
        ::close(writer);
    }
}

TEST_F(SpecialFileTest, PipeWithoutWriterIsRefusedAtOnce) {
    const std::string path = dir.file("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const Reader& reader : READERS) {
        SCOPED_TRACE(reader.name);
        expectRefused(reader, path);
    }
}

TEST_F(SpecialFileTest, EndlessDeviceAndFolderAreRefused) {
    const std::string zero = dir.file("zero");
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    for (const Reader& reader : READERS) {
        SCOPED_TRACE(reader.name);
        expectRefused(reader, zero);
        expectRefused(reader, dir.path());
    }
}

TEST_F(SpecialFileTest, RegularFilesThroughALinkStillRead) {
    const std::string target = dir.file("m.dat");
    writeFile(target, READERS[0].start);
    const std::string link = dir.file("link.dat");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Dataset<float> d;
    d.readFromFile(link);
    ASSERT_EQ(d.rows(), 11);
    ASSERT_EQ(d.cols(), 3);
    EXPECT_EQ(d.vecs[10][0], 4.0f);
    EXPECT_EQ(d.vecs[10][2], 6.0f);
}

}  // namespace
}  // namespace vorin
