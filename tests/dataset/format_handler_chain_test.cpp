// A handler of another format, written the way an outside user writes one: it overrides the
// file-name readValues and nothing else of the reading side, and plugs into the chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/temp_folder.h"
#include "vorin/dataset/Dataset.h"
#include "vorin/dataset/FormatHandler.h"
#include "vorin/util/FileUtils.h"

namespace vorin {
namespace {

using testing::TempFolder;
using testing::writeFile;

// Reads "*.seq" names as a 2 x 3 matrix holding its row and column numbers; a name holding
// "broken" is an error; any other name is not in its format. Every call is recorded.
class SequenceHandler : public FormatHandler<float> {
  public:
    explicit SequenceHandler(std::string tag, std::vector<std::string>& calls)
        : tag_(std::move(tag)), calls_(calls) {}

    std::string name() const override { return "seq"; }

    std::optional<Matrix<float>> readValues(const std::string& file) override {
        calls_.push_back(tag_ + ":" + std::filesystem::path(file).filename().string());
        if (file.find("broken") != std::string::npos)
            throw VORINException(file + " :: the " + tag_ + " handler refuses it");
        if (!file.ends_with(".seq")) return std::nullopt;
        Matrix<float> m = allocate2D<float>(2, 3);
        for (size_t i = 0; i < 2; ++i)
            for (size_t j = 0; j < 3; ++j) m[i][j] = static_cast<float>(10 * i + j);
        return m;
    }

    void writeValues(const std::string& file, Matrix<float>) override {
        throw VORINException("the seq handler does not write " + file);
    }

  private:
    std::string tag_;
    std::vector<std::string>& calls_;
};

// Puts handlers at the front of the float chain for one test and takes them off again, so the
// chain the other tests see is the library's own.
class FormatChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerFormats();
        head_ = Dataset<float>::handler;
    }
    void TearDown() override { Dataset<float>::handler = head_; }

    TempFolder dir;
    std::vector<std::string> calls;

  private:
    FormatHandler<float>* head_ = nullptr;
};

TEST_F(FormatChainTest, AHandlerThatReadsByNameIsTriedInChainOrderAndItsMatrixUsed) {
    SequenceHandler back("back", calls), front("front", calls);
    Dataset<float>::addFormat(&back);
    Dataset<float>::addFormat(&front);  // added last, tried first

    // Both are tried, front first; the name need not be a file at all.
    Dataset<float> d;
    d.readFromFile(dir.file("absent.seq"));
    EXPECT_EQ(calls, (std::vector<std::string>{"front:absent.seq"}));
    ASSERT_EQ(d.rows(), 2);
    ASSERT_EQ(d.cols(), 3);
    EXPECT_EQ(std::vector<float>(d.vecs[1].begin(), d.vecs[1].end()),
              (std::vector<float>{10, 11, 12}));

    // A name neither takes goes on down the chain to the library's text handler.
    calls.clear();
    const std::string text = dir.file("m.dat");
    std::string lines;
    for (int i = 0; i < 12; ++i) lines += std::to_string(i) + " 1 2 3\n";
    writeFile(text, lines);
    d.readFromFile(text);
    EXPECT_EQ(calls, (std::vector<std::string>{"front:m.dat", "back:m.dat"}));
    EXPECT_EQ(d.rows(), 12);
    EXPECT_EQ(d.cols(), 4);
    EXPECT_EQ(d.vecs[11][0], 11.0f);

    // Nobody's format: the chain's own message, after every handler had its turn.
    calls.clear();
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readFromFile(dir.file("absent.txt"))),
              dir.file("absent.txt") + " :: No such file or directory");
    EXPECT_EQ(calls, (std::vector<std::string>{"front:absent.txt", "back:absent.txt"}));
}

TEST_F(FormatChainTest, AHandlersErrorEndsTheWalk) {
    SequenceHandler back("back", calls), front("front", calls);
    Dataset<float>::addFormat(&back);
    Dataset<float>::addFormat(&front);

    // A valid text matrix that the library's handlers would read, had the walk gone on.
    const std::string path = dir.file("broken.dat");
    std::string lines;
    for (int i = 0; i < 12; ++i) lines += "1 2 3\n";
    writeFile(path, lines);
    Dataset<float> d;
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readFromFile(path)), path + " :: the front handler refuses it");
    EXPECT_EQ(calls, (std::vector<std::string>{"front:broken.dat"}));
    EXPECT_EQ(d.rows(), 0) << "nothing was read";
}

TEST_F(FormatChainTest, BytesInMemoryPassOverAHandlerThatReadsByName) {
    SequenceHandler front("front", calls);
    Dataset<float>::addFormat(&front);
    std::string lines;
    for (int i = 0; i < 12; ++i) lines += "4 5\n";
    MemoryInput in("held.seq", std::span<const char>(lines.data(), lines.size()));
    Dataset<float> d;
    d.readFrom(in);
    EXPECT_TRUE(calls.empty()) << "no file of that name exists to be read";
    EXPECT_EQ(d.rows(), 12);
    EXPECT_EQ(d.cols(), 2);
}

// A handler that overrides no reading operation at all is an error of its own, not a loop
// between the two defaults.
TEST_F(FormatChainTest, AHandlerThatReadsNothingIsAnErrorNotARecursion) {
    class Mute : public FormatHandler<float> {
      public:
        std::string name() const override { return "mute"; }
        void writeValues(const std::string&, Matrix<float>) override {}
    } mute;
    Dataset<float>::addFormat(&mute);
    const std::string path = dir.file("m.dat");
    writeFile(path, "1 2\n");
    Dataset<float> d;
    EXPECT_EQ(VORIN_ERROR_TEXT(d.readFromFile(path)),
              "The format handler \"mute\" overrides neither readValues operation, so it cannot "
              "read " +
                  path);
}

}  // namespace
}  // namespace vorin
