// Saving and loading indexes: every kind and element type comes back answering exactly as it was
// saved, and every damaged, foreign or inconsistent file is refused with a message naming it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <streambuf>

#include "algo/index_test_helpers.h"
#include "nn/index_file_support.h"
#include "support/sift.h"
#include "support/temp_folder.h"
#include "vorin/nn/IndexFile.h"

namespace vorin {
namespace {

using index_file_test::answers;
using index_file_test::assemble;
using index_file_test::buildIndex;
using index_file_test::bytesOf;
using index_file_test::fileBytes;
using index_file_test::Layout;
using index_file_test::putFile;
using index_file_test::queriesFor;
using index_file_test::settings;
using index_file_test::split;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fails the test unless body throws a library error whose message contains every fragment.
template <class F>
void expectError(F&& body, const std::vector<std::string>& fragments) {
    // Catches just MessageError; an exception of another type escapes and gtest reports it as a
    // failure of the test. The fragments are looked up separately, so their order in the message
    // is not checked. A caller that cares about order joins the parts into one fragment. The list
    // must not be empty, because front() is read when body does not throw.
    try {
        body();
        ADD_FAILURE() << "no error; expected one containing " << fragments.front();
    } catch (const MessageError& e) {
        for (const auto& f : fragments) EXPECT_THAT(e.what(), HasSubstr(f));
    }
}

// Spread rows (continuous floats, or real SIFT bytes) and rows of few distinct values, which
// make equal points, empty clusters and long kd chains.
template <class T>
Dataset<T> spreadRows() {
    // The two branches return different Dataset types. With if constexpr the branch not taken is
    // discarded for the given T, so its return type need not match Dataset<T>.
    if constexpr (std::is_same_v<T, uint8_t>) {
        return testing::siftDataset<uint8_t>(0, 1200);
    } else {
        return test_support::randomDataset<float>(1200, 16, 11);
    }
}

template <class T>
Dataset<T> fewValues() {
    // Four columns of the values 0, 1 and 2 give at most 3^4 = 81 distinct points, so among 400
    // rows at least 319 repeat an earlier one.
    Dataset<T> data(400, 4);
    std::mt19937 gen(5);
    for (auto row : data.vecs)
        for (auto& v : row) v = static_cast<T>(gen() % 3);
    return data;
}

Params graphSettings(int degree, int width) {
    // prune-slack is a float setting. HeaderFields::bytes below writes strings and ints alone, so
    // it cannot reproduce the header of a graph index.
    Params p;
    p["graph-degree"] = degree;
    p["build-width"] = width;
    p["build-threads"] = 1;
    p["prune-slack"] = 1.0f;
    return p;
}

struct KindCase {
    const char* label;
    const char* kind;
    Params params;
};

// These cases run over the 1200 and 400 rows of the round trip and over the 8 tiny rows of the
// truncation test. Branching 600 is therefore below the row count once and above it twice. A new
// case must build on all three sets, and it also adds a load for each cut and two for each byte of
// its files.
std::vector<KindCase> kindCases() {
    return {
        {"linear", "linear", Params()},
        {"kdtree", "kdtree", settings(2, 1, "random", 4)},
        {"kmeans b4", "kmeans", settings(4, 5, "random", 1)},
        {"kmeans b2 converged", "kmeans", settings(2, -1, "kmeanspp", 1)},
        {"kmeans b16 no iterations", "kmeans", settings(16, 0, "gonzales", 1)},
        {"kmeans b600", "kmeans", settings(600, 3, "random", 1)},
        {"composite", "composite", settings(8, 3, "random", 2)},
        {"graph", "graph", graphSettings(16, 32)},
        {"graph sparse", "graph", graphSettings(2, 4)},
    };
}

// The three path ways save alike. PathMapped and PathRead differ from each other just in the
// DataLoading passed when loading, and Path hands over the caller's dataset instead.
enum class Via { Path, PathMapped, PathRead, Stream, StreamWithData };

struct ViaCase {
    const char* label;
    Via via;
    // Must agree with via. For paths roundTrip decides from via whether to pass the dataset, for
    // streams from this flag. A PathMapped case without rows in the file would be loaded with
    // neither rows nor dataset, which is refused.
    bool withData;
};

const ViaCase VIAS[] = {
    {"path, rows from the caller", Via::Path, false},
    {"path, rows mapped from the file", Via::PathMapped, true},
    {"path, rows read from the file", Via::PathRead, true},
    {"stream, rows from the caller", Via::Stream, false},
    {"stream, rows read from the stream", Via::StreamWithData, true},
};

template <class T>
class IndexFileTest : public ::testing::Test {
  protected:
    // Upper bound, exclusive, of the random query coordinates made by queriesFor; 256 lets them
    // spread over the whole range of a byte.
    static float scale() { return std::is_same_v<T, uint8_t> ? 256.0f : 1.0f; }

    // Saves index as via says, loads it back and returns the loaded index with the bytes saved.
    LoadedIndex<T> roundTrip(NNIndex& index, Dataset<T>& data, const ViaCase& v,
                             std::string& saved) {
        // Successive calls within a test write to the same name. The caller drops the loaded index
        // at the end of its loop body, so an index mapped from the file is gone before the next
        // save replaces it.
        const std::string path = folder.file("index");
        switch (v.via) {
            case Via::Path:
            case Via::PathMapped:
            case Via::PathRead: {
                saveIndex(index, path, v.withData);
                saved = fileBytes(path);
                if (v.via == Via::Path) return loadIndex<T>(path, &data);
                return loadIndex<T>(
                    path, nullptr, v.via == Via::PathMapped ? DataLoading::Map : DataLoading::Read);
            }
            case Via::Stream:
            case Via::StreamWithData: {
                // The stream lives just for this call, so an index loaded from it has to be
                // complete on return and cannot fetch anything from it later.
                std::stringstream s;
                saveIndex(index, s, v.withData);
                saved = s.str();
                return loadIndex<T>(s, v.withData ? nullptr : &data);
            }
        }
        // All five enumerators return inside the switch. This line keeps control from running off
        // the end of a function that returns a value, should an enumerator be added without a
        // case.
        throw std::logic_error("unknown way");
    }

    testing::TempFolder folder;
};

using ElementTypes = ::testing::Types<float, uint8_t>;
// Each TYPED_TEST below is instantiated once for float and once for uint8_t. Inside them the
// fixture's members belong to a dependent base class, which is why they are reached through
// this->.
TYPED_TEST_SUITE(IndexFileTest, ElementTypes);

// Each kind is built once per set of rows, and its answers are taken before anything is saved. All
// five ways of loading are then compared with that one reference, so a difference points at saving
// or loading and not at a second random build.
TYPED_TEST(IndexFileTest, EveryKindAnswersExactlyAsSavedWhicheverWayItIsLoaded) {
    using T = TypeParam;
    struct Rows {
        const char* label;
        Dataset<T> data;
    };
    Rows sets[] = {{"spread rows", spreadRows<T>()}, {"few values", fewValues<T>()}};
    for (auto& [rowsLabel, data] : sets) {
        const auto queries = queriesFor(data, 25, 3, this->scale());
        for (const auto& c : kindCases()) {
            auto built = buildIndex<T>(c.kind, c.params, data);
            const auto expected = answers(*built, queries);
            for (const auto& v : VIAS) {
                SCOPED_TRACE(std::string(rowsLabel) + ", " + c.label + ", " + v.label);
                std::string saved;
                LoadedIndex<T> loaded = this->roundTrip(*built, data, v, saved);
                ASSERT_NE(loaded.index, nullptr);
                // Compares row numbers and the bit patterns of the distances with no tolerance, so
                // a value that lost even its last bit on the way through the file fails here.
                EXPECT_EQ(answers(*loaded.index, queries), expected);
                EXPECT_EQ(loaded.index->usedMemory(), built->usedMemory());
                EXPECT_EQ(loaded.index->numTrees(), built->numTrees());
                EXPECT_EQ(loaded.index->size(), built->size());
                EXPECT_EQ(loaded.index->veclen(), built->veclen());
                EXPECT_STREQ(loaded.index->kind(), c.kind);
                EXPECT_EQ(loaded.index->parameters().toString(), built->parameters().toString());
                ASSERT_NE(loaded.data, nullptr);
                if (v.withData) {
                    EXPECT_NE(loaded.data, &data);
                    // Fatal on purpose: the loop below indexes the loaded rows up to data.rows()
                    // and would read past the end if fewer had come back.
                    ASSERT_EQ(loaded.data->rows(), data.rows());
                    for (int i = 0; i < data.rows(); ++i)
                        ASSERT_TRUE(std::equal(data.vecs[i].begin(), data.vecs[i].end(),
                                               loaded.data->vecs[i].begin()));
                } else {
                    EXPECT_EQ(loaded.data, &data);
                }
                // Everything the file holds came back: saving the loaded index gives the same
                // bytes.
                std::stringstream again;
                // The second save goes to a stream even when the first went to a path, so this
                // also requires that both forms of saveIndex write the same bytes. The comparison
                // sits in EXPECT_TRUE, which keeps a mismatch from printing two whole binary
                // files.
                saveIndex(*loaded.index, again, v.withData);
                EXPECT_TRUE(again.str() == saved) << "a second save differs";
                if (std::string(c.kind) == "kmeans") {
                    // n is a request, and the number of centres returned is compared between the
                    // two indexes, not with n. The centres are floats for byte rows too, hence
                    // sizeof(float) times the columns.
                    for (int n : {1, 5, 40}) {
                        const auto a = built->getClusterCenters(n);
                        const auto b = loaded.index->getClusterCenters(n);
                        ASSERT_EQ(a.size(), b.size());
                        for (size_t i = 0; i < a.size(); ++i)
                            EXPECT_EQ(0, std::memcmp(a[i], b[i], sizeof(float) * data.cols()));
                    }
                }
            }
        }
    }
}

// A stream may go on after an index, unlike a file, where bytes after the last section are
// refused. The loads must follow the order of the saves, and each gets the dataset exactly when
// its index was saved without rows.
TYPED_TEST(IndexFileTest, ReadingStopsAfterTheIndexSoAStreamCanHoldSeveral) {
    using T = TypeParam;
    Dataset<T> data = fewValues<T>();
    auto kd = buildIndex<T>("kdtree", settings(2, 1, "random", 3), data);
    auto km = buildIndex<T>("kmeans", settings(3, 2, "random", 1), data);
    std::stringstream s;
    saveIndex(*kd, s, false);
    saveIndex(*km, s, true);
    s << "tail";
    const auto queries = queriesFor(data, 10, 1, this->scale());
    auto first = loadIndex<T>(s, &data);
    auto second = loadIndex<T>(s, nullptr);
    EXPECT_EQ(answers(*first.index, queries), answers(*kd, queries));
    EXPECT_EQ(answers(*second.index, queries), answers(*km, queries));
    std::string rest;
    // Extraction stops at white space or at the end. If the loader had read too far, part of the
    // word would be missing; if it had stopped early, bytes of the index would come before it.
    s >> rest;
    EXPECT_EQ(rest, "tail");
}

// A stream that cannot seek, so the loader does not know how much is left.
class PipeBuffer : public std::streambuf {
  public:
    explicit PipeBuffer(std::string bytes) : bytes_(std::move(bytes)) {
        // The get area points into the member, since the parameter has been moved from. No seek
        // function is overridden, and the ones of std::streambuf report failure, as a pipe would.
        // The default underflow returns end of file once the area is used up.
        setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    }

  private:
    std::string bytes_;
};

// A pipe's sections are read in growing pieces from 64 KiB: the spread rows take more than one,
// and a cut inside the second is found as well as one anywhere in a small file.
TYPED_TEST(IndexFileTest, AStreamOfUnknownLengthLoadsAndItsTruncationIsCaught) {
    using T = TypeParam;
    struct Case {
        const char* label;
        Dataset<T> data;
        const char* kind;
        Params params;
        size_t cutInSecondPiece;  // 0: the rows fit into the first
    };
    Case cases[] = {
        {"few values", fewValues<T>(), "composite", settings(4, 2, "random", 2), 0},
        {"rows over several pieces", spreadRows<T>(), "kmeans", settings(8, 4, "random", 1), 70000},
    };
    // The smaller set is the float one: 1200 x 16 x 4 = 76800 bytes. A cut after 70000 bytes lies
    // past the first piece of 65536 and still inside the rows, which follow a short header. With
    // fewer rows the cut would fall elsewhere and no longer test the second piece.
    ASSERT_GT(cases[1].data.rows() * cases[1].data.cols() * sizeof(T), size_t{70000});
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto index = buildIndex<T>(c.kind, c.params, c.data);
        std::stringstream s;
        saveIndex(*index, s, true);
        const std::string bytes = s.str();
        {
            PipeBuffer buffer(bytes);
            std::istream pipe(&buffer);
            auto loaded = loadIndex<T>(pipe, nullptr, "the pipe");
            const auto queries = queriesFor(c.data, 10, 2, this->scale());
            EXPECT_EQ(answers(*loaded.index, queries), answers(*index, queries));
        }
        // The cuts lose the last byte, half the file, or nearly all of it. The file starts with 8
        // bytes of magic, 4 of version and 4 of section count, so 10 ends inside the version. The
        // first payload starts at 16 + 24 = 40, padded to 64, so 100 ends inside the header
        // section.
        for (size_t cut : {bytes.size() - 1, bytes.size() / 2, size_t{100}, size_t{10}}) {
            SCOPED_TRACE(cut);
            PipeBuffer buffer(bytes.substr(0, cut));
            std::istream pipe(&buffer);
            expectError([&] { loadIndex<T>(pipe, nullptr, "the pipe"); }, {"the pipe: "});
        }
        // Checks the exact wording as well, with the number of bytes that arrived, because a
        // loader that cannot ask for the length learns of the end just by reaching it.
        if (c.cutInSecondPiece > 0) {
            PipeBuffer buffer(bytes.substr(0, c.cutInSecondPiece));
            std::istream pipe(&buffer);
            expectError([&] { loadIndex<T>(pipe, nullptr, "the pipe"); },
                        {"the pipe: is truncated: it ends after " +
                         std::to_string(c.cutInSecondPiece) + " bytes, inside a section"});
        }
    }
}

TYPED_TEST(IndexFileTest, TheLoadedIndexOwnsTheRowsOfASelfContainedFile) {
    using T = TypeParam;
    const std::string path = this->folder.file("alone");
    for (DataLoading mode : {DataLoading::Map, DataLoading::Read}) {
        std::vector<uint32_t> expected;
        std::vector<std::vector<float>> queries;
        {
            // The rows the index was built on are gone before it is loaded.
            Dataset<T> data = spreadRows<T>();
            // The queries and answers are copies held outside this block, so they stay valid when
            // the dataset and the index built on it are destroyed.
            queries = queriesFor(data, 10, 4, this->scale());
            auto index = buildIndex<T>("kmeans", settings(8, 4, "random", 1), data);
            expected = answers(*index, queries);
            saveIndex(*index, path, true);
        }
        // Takes just the index out of the returned LoadedIndex; the rest of that temporary is gone
        // after this statement. The searches below therefore work only if the index itself keeps
        // the rows or the mapping alive.
        std::unique_ptr<NNIndex> index = loadIndex<T>(path, nullptr, mode).index;
        // A mapping outlives the file's name.
        std::filesystem::remove(path);
        EXPECT_EQ(answers(*index, queries), expected);
    }
}

// ---- damaged, foreign and hostile files -------------------------------------------------------

class IndexFileRefusalTest : public ::testing::Test {
  protected:
    IndexFileRefusalTest() : data(tinyRows()) {}

    // Row i is (i, i % 3), for example row 5 is (5, 2) and row 7 is (7, 1). No two rows are equal,
    // and the rows take 8 x 2 x 4 = 64 bytes; expected results and messages below rely on these
    // numbers. It is static because the constructor calls it to initialise data, and tests use it
    // to get a fresh copy.
    static Dataset<float> tinyRows() {
        Dataset<float> d(8, 2);
        for (int i = 0; i < 8; ++i) {
            d.vecs[i][0] = static_cast<float>(i);
            d.vecs[i][1] = static_cast<float>(i % 3);
        }
        return d;
    }

    // A real file of kind over the tiny rows, taken apart.
    Layout layoutOf(const char* kind, const Params& params, bool withData = false) {
        // The result holds a HEADER section, then DATA if withData is set, then the sections of
        // the kind. Tests address them by position, so kmeans is section 1 without rows and
        // section 2 with them.
        auto index = buildIndex<float>(kind, params, data);
        std::stringstream s;
        saveIndex(*index, s, withData);
        return split(s.str());
    }

    // Writes bytes to a file and loads it, with the tiny rows or with none.
    void load(const std::string& bytes, bool withRows = true) {
        // A file that carries its own rows is loaded with withRows false, one without them needs
        // the tiny rows. The loaded index is dropped at once, since the callers care about the
        // error.
        putFile(path(), bytes);
        loadIndex<float>(path(), withRows ? &data : nullptr);
    }

    // The same from memory, under the file's name.
    void loadFromMemory(const std::string& bytes, bool withRows) {
        // path() serves here as the name used in messages; no file has to exist there. That lets
        // callers expect the same prefix from both loaders.
        std::istringstream in(bytes);
        loadIndex<float>(in, withRows ? &data : nullptr, path());
    }

    std::string path() const { return folder.file("hostile.idx"); }

    Dataset<float> data;
    testing::TempFolder folder;
};

// Payloads have checksums, but the magic, the lengths, the names and the padding lie outside them.
// Changing each byte in turn shows that those places are checked too.
TEST_F(IndexFileRefusalTest, EveryTruncationAndEveryChangedByteIsRefusedNamingThePath) {
    for (const auto& c : kindCases()) {
        for (bool withData : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (withData ? ", with rows" : ""));
            auto index = buildIndex<float>(c.kind, c.params, data);
            std::stringstream s;
            saveIndex(*index, s, withData);
            const std::string bytes = s.str();
            // Starts with the empty file and stops one byte short of the whole, which would load.
            for (size_t cut = 0; cut < bytes.size(); ++cut) {
                expectError([&] { loadFromMemory(bytes.substr(0, cut), !withData); },
                            {path() + ": "});
                // Files are mapped rather than streamed; a few cuts show they fail alike.
                if (cut % 97 == 0)
                    expectError([&] { load(bytes.substr(0, cut), !withData); }, {path() + ": "});
            }
            for (size_t at = 0; at < bytes.size(); ++at) {
                for (int mask : {0x01, 0x80}) {
                    std::string changed = bytes;
                    // Exclusive or with a nonzero mask always alters the byte, so no round tries
                    // the intact file. For the first byte, 'V' or 0x56, the masks give 0x57 and
                    // 0xD6.
                    changed[at] = static_cast<char>(changed[at] ^ mask);
                    expectError([&] { loadFromMemory(changed, !withData); }, {path() + ": "});
                }
            }
        }
    }
}

TEST_F(IndexFileRefusalTest, ForeignFilesAndOtherVersionsAreNamedAsSuch) {
    // Without rows a kdtree file has two sections, HEADER and KDTREES. The counts 1 and 3 below
    // are thus one too few and one too many, while 0 and 1000 are refused as counts in themselves.
    Layout l = layoutOf("kdtree", settings(2, 1, "random", 2));
    Layout v4 = l;
    v4.version = 4;
    Layout v0 = l;
    v0.version = 0;
    const std::string good = assemble(l);
    struct Case {
        const char* label;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty", "", "is empty, not an index file"},
        {"text", "1 2 3\n4 5 6\n", "is not an index file of this library"},
        {"short magic", "VORIN", "ends after 5 bytes"},
        {"newer version", assemble(v4),
         "is in index format version 4; this library reads versions 1 to 3"},
        {"version zero", assemble(v0),
         "is in index format version 0; this library reads versions 1 to 3"},
        {"no sections", assemble(l, 0), "announces 0 sections"},
        {"too many sections", assemble(l, 1000), "announces 1000 sections"},
        {"a section missing", assemble(l, 3), "announces 3 sections, its index has 2"},
        {"a section too few", assemble(l, 1),
         "ends after its 1 sections, before the section KDTREES"},
        {"bytes after the end", good + "x", "has 1 bytes after its last section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Path and message form one fragment, so the message has to follow the path directly.
        expectError([&] { load(c.bytes); }, {path() + ": " + c.message});
    }
}

// A HEADER payload written out field by field, as docs/formats.md lays it out.
struct HeaderFields {
    // 0 stands for float32 rows and 1 for uint8 rows; the cases below use 1 for a mismatch and 7
    // for an unknown type.
    uint32_t type = 0;
    std::string kind = "kmeans";
    Params params;
    uint64_t rows = 8, cols = 2;
    uint64_t fingerprint = 0;
    // Bit 1 announces that the file holds the rows and bit 2 that it holds ids. The value 6 used
    // below is 2 + 4, where 4 is the bit the library does not know.
    uint32_t flags = 0;
    int tag = -1;  // a setting type to use instead of the real one for every setting

    std::string bytes() const {
        // The order of the writes is the format. Strings carry a 4-byte length in front, and the
        // settings come in the order items() gives them. The test compares the result with a
        // header the library wrote before relying on it.
        ByteWriter w;
        w.put<uint32_t>(type);
        w.putString(kind);
        const auto items = params.items();
        w.put<uint32_t>(static_cast<uint32_t>(items.size()));
        for (const auto& [key, value] : items) {
            w.putString(key);
            if (value.isA<std::string>()) {
                // A type byte of 4 marks a string and 1 an int. A forced tag replaces just this
                // byte, and the value after it is still written in its real form.
                w.put<uint8_t>(tag < 0 ? 4 : tag);
                w.putString(value.get<std::string>());
            } else {
                w.put<uint8_t>(tag < 0 ? 1 : tag);
                w.put<int32_t>(value.get<int>());
            }
        }
        // The settings vary in length, so these last 28 bytes (three values of 8 and one of 4)
        // have no fixed offset. A reader finds them by going through all settings first.
        w.put<uint64_t>(rows);
        w.put<uint64_t>(cols);
        w.put<uint64_t>(fingerprint);
        w.put<uint32_t>(flags);
        return bytesOf(w);
    }
};

// Each case alters a copy of a header known to be right and reassembles the file with fresh
// lengths and checksums, so the refusal comes from the check of the field and not from a checksum.
TEST_F(IndexFileRefusalTest, AHeaderThatCannotBeTrueIsRefused) {
    Layout l = layoutOf("kmeans", settings(2, 1, "random", 1));
    HeaderFields base;
    // These are the settings the library writes, not the ones passed in: trees is left out for
    // kmeans and copy-rows is added.
    base.params = [] {
        Params p;
        p["branching"] = 2;
        p["max-iterations"] = 1;
        p["centers-init"] = "random";
        p["copy-rows"] = 1;
        return p;
    }();
    base.fingerprint = datasetFingerprint(data);
    // Guards the cases that follow. If the library's header changed, they could be refused for the
    // wrong reason and still seem to pass.
    ASSERT_EQ(base.bytes(), l.sections[0].payload) << "the test's header layout is out of date";
    struct Case {
        const char* label;
        std::function<void(HeaderFields&)> change;
        std::string message;
        uint32_t version = 0;  // 0: the version written
    };
    const Case cases[] = {
        {"unknown element type", [](HeaderFields& h) { h.type = 7; }, "unknown element type 7"},
        {"bytes, loaded as floats", [](HeaderFields& h) { h.type = 1; },
         "holds an index over uint8 rows, not float32"},
        {"unknown kind", [](HeaderFields& h) { h.kind = "octree"; },
         "holds an index of an unknown kind 'octree'"},
        {"overlong kind", [](HeaderFields& h) { h.kind = std::string(65, 'k'); },
         "the index kind is 65 bytes long, at most 64 are allowed"},
        {"settings refused", [](HeaderFields& h) { h.params["branching"] = 1; },
         "holds settings a kmeans index refuses: Branching factor must be at least 2"},
        {"unknown metric", [](HeaderFields& h) { h.params["metric"] = "manhattan"; },
         "holds settings a kmeans index refuses: A kmeans index has no metric 'manhattan' "
         "(known: l2, ip, cosine)"},
        {"setting missing",
         [](HeaderFields& h) {
             Params p;
             p["branching"] = 2;
             h.params = p;
         },
         "holds settings a kmeans index refuses: Cannot find param index:max-iterations"},
        {"unknown setting type", [](HeaderFields& h) { h.tag = 9; }, "an unknown type 9"},
        {"no rows before version 3", [](HeaderFields& h) { h.rows = 0; },
         "an impossible shape 0 x 2", 2},
        {"no columns", [](HeaderFields& h) { h.cols = 0; }, "an impossible shape 8 x 0"},
        {"rows in version 3", [](HeaderFields&) {},
         "is of version 3, which holds indexes over no rows, for 8 rows (version 2 holds those)",
         3},
        {"huge shape", [](HeaderFields& h) { h.cols = uint64_t(1) << 40; },
         "an impossible shape 8 x 1099511627776"},
        {"unknown flag", [](HeaderFields& h) { h.flags = 6; },
         "sets flags this library does not know"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HeaderFields h = base;
        c.change(h);
        Layout changed = l;
        if (c.version != 0) changed.version = c.version;
        changed.sections[0].payload = h.bytes();
        // Path and message are separate fragments here, because some of these messages have the
        // name of the section between them.
        expectError([&] { load(assemble(changed)); }, {path() + ": ", c.message});
    }
    // From version 3 on a header may give no rows, for an index whose points are all in its
    // sections; only a kind that starts empty can be one, and a dataset given must be empty too.
    {
        HeaderFields h = base;
        h.rows = 0;
        Layout none = l;
        none.version = 3;
        none.sections[0].payload = h.bytes();
        expectError([&] { load(assemble(none), false); },
                    {path() + ": holds a kmeans index over no rows, which that kind cannot be"});
        expectError([&] { load(assemble(none)); },
                    {"The dataset does not match the one the index was built on (" + path() +
                     " was built on 0 x 2 rows, the dataset is 8 x 2)"});
        h.flags = 1;
        // The payload is a copy of the bytes, so a change to h has no effect until it is written
        // out again.
        none.sections[0].payload = h.bytes();
        expectError([&] { load(assemble(none), false); },
                    {path() + ": the section HEADER: announces the rows of a dataset of no rows"});
    }
    // Ids came with version 2: a version-1 file cannot announce them, and a file that does must
    // hold them.
    HeaderFields withIds = base;
    withIds.flags = 2;
    Layout v1 = l;
    v1.version = 1;
    v1.sections[0].payload = withIds.bytes();
    expectError([&] { load(assemble(v1)); }, {path() + ": ", "sets flags this library does not know"});
    Layout v2 = v1;
    // Same payload, other version. Version 1 refuses the flag itself; version 2 accepts it and
    // then misses the section it promises.
    v2.version = 2;
    expectError([&] { load(assemble(v2)); }, {path() + ": ", "before the section IDS"});
    Layout extra = l;
    // The checksum is computed over the added byte too, so just the rule that a section must be
    // read to its last byte can catch it.
    extra.sections[0].payload += "?";
    expectError([&] { load(assemble(extra)); },
                {path() + ": the section HEADER: 1 bytes are left over after its last value"});
}

// Found by fuzzing: the forest sized a 1 GiB table of trees before reading a node. The forest
// itself refuses a count its section cannot back, whatever the settings and the section agree on.
TEST_F(IndexFileRefusalTest, AForestOfMoreTreesThanItsSectionHoldsIsRefusedBeforeItIsSized) {
    Layout l = layoutOf("kdtree", settings(2, 1, "random", 2));
    ASSERT_EQ(l.sections.size(), 2u);
    // 2^27 = 134217728 trees; a table with 8 bytes for each would take 1 GiB.
    const uint32_t huge = 1u << 27;
    std::string& header = l.sections[0].payload;
    // The setting as the header stores it: length 5 in four little-endian bytes, the name, and the
    // type byte for an int, 4 + 5 + 1 = 10 bytes. The size is given explicitly because the text
    // contains zero bytes, at which a plain C string would end.
    const std::string key("\x05\0\0\0trees\x01", 10);
    const size_t at = header.find(key);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(index_file_test::readLE<int32_t>(header, at + key.size()), 2);
    std::memcpy(header.data() + at + key.size(), &huge, 4);
    std::string& trees = l.sections[1].payload;
    ASSERT_EQ(index_file_test::readLE<uint32_t>(trees, 0), 2u);
    // The header and the section now agree on the huge count, so comparing them finds nothing. Two
    // trees over 8 rows have 7 splits of 8 bytes and 8 leaves of 4 each, 2 x 88 = 176 bytes, which
    // could back at most 44 trees.
    std::memcpy(trees.data(), &huge, 4);
    // Every tree takes at least one leaf of 4 bytes.
    expectError([&] { load(assemble(l)); },
                {path() + ": the section KDTREES: claims 134217728 trees, the " +
                 std::to_string(trees.size() - 4) + " bytes left hold at most " +
                 std::to_string((trees.size() - 4) / 4)});
}

TEST_F(IndexFileRefusalTest, SectionsOutOfPlaceOrOfTheWrongSizeAreRefused) {
    Layout km = layoutOf("kmeans", settings(2, 1, "random", 1), true);
    ASSERT_EQ(km.sections.size(), 3u);
    Layout swapped = km;
    std::swap(swapped.sections[1], swapped.sections[2]);
    expectError([&] { load(assemble(swapped), false); },
                {path() + ": has a section KMEANS where the section DATA belongs"});
    Layout shortData = km;
    // 63 bytes instead of 8 x 2 x 4 = 64. assemble writes the new length and checksum, so the
    // section is sound in itself and just disagrees with the shape in the header.
    shortData.sections[1].payload.pop_back();
    expectError([&] { load(assemble(shortData), false); },
                {path() + ": has a DATA section of 63 bytes; 8 x 2 float32 rows take 64"});
    // Rows that are not the ones the header's fingerprint describes.
    Layout otherRows = km;
    // Flips one bit of the first value. The checksum is made anew and matches, which leaves the
    // fingerprint as the one thing that can tell.
    otherRows.sections[1].payload[0] ^= 1;
    expectError([&] { load(assemble(otherRows), false); },
                {"is not the fingerprint of its header"});
    Layout unprintable = km;
    // The explicit length 2 covers the control character, which the message must show as the four
    // printable characters \x01.
    unprintable.sections[2].name = std::string("K\x01", 2);
    expectError([&] { load(assemble(unprintable), false); },
                {"has a section K\\x01 where the section KMEANS belongs"});
}

// A k-means section over the tiny rows (2 columns), written node by node.
struct KMeansSection {
    struct Node {
        float radius = 0, variance = 0;
        int32_t size;
        uint32_t children;
        float centre[2] = {0, 0};
    };
    // The all-ones value means that bytes() writes nodes.size(). A test sets another count to make
    // the announced number disagree with the nodes.
    uint64_t count = ~uint64_t(0);  // the real count unless set
    std::vector<Node> nodes;
    // The rows of the leaves, one leaf after the other. With the leaves of simple() the first
    // takes 0 to 4 and the second 5 to 7.
    std::vector<int32_t> rows{0, 1, 2, 3, 4, 5, 6, 7};

    std::string bytes() const {
        ByteWriter w;
        w.put<uint64_t>(count == ~uint64_t(0) ? nodes.size() : count);
        for (const Node& n : nodes) {
            // A node takes 24 bytes here: four fields of 4 bytes and a centre of two floats. A
            // leaf has 0 children.
            w.put<float>(n.radius);
            w.put<float>(n.variance);
            w.put<int32_t>(n.size);
            w.put<uint32_t>(n.children);
            w.putArray(std::span<const float>(n.centre, 2));
        }
        w.putArray(std::span<const int32_t>(rows));
        return bytesOf(w);
    }

    // A root over the 8 rows split into two leaves of 5 and 3.
    static KMeansSection simple() {
        // The centres are the means of the leaves' rows or close to them: rows 5 to 7 average to
        // (6, 1) exactly, rows 0 to 4 to (2, 0.8). Radii and variances stay 0, and the section is
        // still expected to load.
        KMeansSection k;
        k.nodes = {{0, 0, 8, 2, {3, 1}}, {0, 0, 5, 0, {2, 1}}, {0, 0, 3, 0, {6, 1}}};
        return k;
    }

    // A chain of depth inner nodes, each with an empty far leaf beside it, ending in one leaf.
    static KMeansSection chain(int depth) {
        // Gives 2 x depth + 1 nodes. At each level the empty leaf comes first and the second child
        // carries on with all 8 rows, so sizes add up as 0 + 8 and depth is the one thing that can
        // be wrong. The radius of 1e6 covers all the tiny rows.
        KMeansSection k;
        for (int d = 0; d < depth; ++d) {
            k.nodes.push_back({1e6f, 0, 8, 2, {0, 0}});
            k.nodes.push_back({0, 0, 0, 0, {1e6f, 1e6f}});
        }
        k.nodes.push_back({1e6f, 0, 8, 0, {0, 0}});
        return k;
    }
};

TEST_F(IndexFileRefusalTest, AKMeansTreeThatCannotBeTrueIsRefused) {
    Layout l = layoutOf("kmeans", settings(2, 1, "random", 1));
    ASSERT_EQ(l.sections[1].name, "KMEANS");
    auto withTree = [&](const KMeansSection& k) {
        Layout changed = l;
        changed.sections[1].payload = k.bytes();
        return assemble(changed);
    };
    // The tiny layout the test writes loads and searches: the refusals below are about one field.
    {
        putFile(path(), withTree(KMeansSection::simple()));
        auto loaded = loadIndex<float>(path(), &data);
        ResultSet r(3);
        // Squared distances from (7, 1) are 0 to row 7, 2 to row 6 at (6, 0), 5 to row 5 at (5, 2)
        // and 9 to row 4, so the nearest three are 7, 6, 5 in that order.
        const float q[2] = {7, 1};
        r.init(std::span<const float>(q, 2));
        loaded.index->findNeighbors(r, q, -1);
        EXPECT_EQ(r.neighborIndices, (std::vector<int>{7, 6, 5}));
    }
    struct Case {
        const char* label;
        std::function<void(KMeansSection&)> change;
        std::string message;
    };
    // Each case breaks one rule of the valid tree. The sizes 5 + 4 = 9 exceed the 8 rows and 5 + 2
    // = 7 fall short of them. The count 2^62 times 24 bytes a node wraps to 0 in 64 bits, so a
    // check that multiplies before comparing with the bytes left would let it through.
    const Case cases[] = {
        {"huge node count", [](KMeansSection& k) { k.count = uint64_t(1) << 62; },
         "claims 4611686018427387904 nodes"},
        {"no nodes",
         [](KMeansSection& k) {
             k.count = 0;
             k.nodes.clear();
         },
         "holds no nodes"},
        {"fewer nodes than announced", [](KMeansSection& k) { k.count = 2; },
         "holds more nodes than the 2 it announces"},
        {"more nodes than the tree", [](KMeansSection& k) { k.nodes.push_back(k.nodes[2]); },
         "announces 4 nodes, its tree has 3"},
        {"child count other than the branching", [](KMeansSection& k) { k.nodes[0].children = 3; },
         "holds a node with 3 children, the branching is 2"},
        {"root smaller than the rows", [](KMeansSection& k) { k.nodes[0].size = 7; },
         "has a root of 7 rows, the dataset has 8"},
        {"children summing to more", [](KMeansSection& k) { k.nodes[2].size = 4; },
         "has leaves holding more than the dataset's 8 rows"},
        {"children summing to less", [](KMeansSection& k) { k.nodes[2].size = 2; },
         "holds a node of 8 rows whose children hold 7"},
        {"negative size", [](KMeansSection& k) { k.nodes[1].size = -1; },
         "holds a node of negative size -1"},
        {"row out of range", [](KMeansSection& k) { k.rows[3] = 8; },
         "names row 8 of a dataset of 8"},
        {"negative row", [](KMeansSection& k) { k.rows[3] = -5; }, "names row -5"},
        {"row twice", [](KMeansSection& k) { k.rows[3] = 0; }, "names row 0 twice"},
        {"rows missing", [](KMeansSection& k) { k.rows.pop_back(); },
         "needs 32 bytes for the rows of the leaves, 28 are left"},
        {"too deep", [](KMeansSection& k) { k = KMeansSection::chain(1001); },
         "describes a tree more than 1000 levels deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        KMeansSection k = KMeansSection::simple();
        c.change(k);
        expectError([&] { load(withTree(k)); }, {path() + ": the section KMEANS: " + c.message});
    }
}

// The counterpart of the chain of 1001 above: the deepest tree permitted must work. Releasing it
// is part of the test too, as the index is destroyed at the end of the scope.
TEST_F(IndexFileRefusalTest, AKMeansTreeAsDeepAsAllowedLoadsSearchesAndIsReleased) {
    Layout l = layoutOf("kmeans", settings(2, 1, "random", 1));
    l.sections[1].payload = KMeansSection::chain(KMeansTree<float>::MAX_SAVED_DEPTH).bytes();
    putFile(path(), assemble(l));
    auto loaded = loadIndex<float>(path(), &data);
    ResultSet r(1);
    const float q[2] = {5, 2};
    r.init(std::span<const float>(q, 2));
    loaded.index->findNeighbors(r, q, -1);
    EXPECT_EQ(r.neighborIndices[0], 5);
    // The result set is emptied before it is used again. With a budget of 10 checks the nearest
    // row is not guaranteed, so just the number of results is tested, whereas the exact search
    // above must find row 5, which equals the query.
    r.init(std::span<const float>(q, 2));
    loaded.index->findNeighbors(r, q, 10);
    EXPECT_EQ(r.count, 1);
}

// A kd-forest section over the tiny rows: per tree, (dimension, value) for an inner node and the
// complement of the row for a leaf, depth first, lower side first.
std::string kdSection(uint32_t trees, const std::vector<std::vector<int32_t>>& codes) {
    // The count is written as given and may differ from the number of trees in codes, which lets a
    // test make the two disagree.
    ByteWriter w;
    w.put<uint32_t>(trees);
    for (const auto& tree : codes) {
        for (int32_t c : tree) {
            w.put<int32_t>(c);
            // The sign tells the nodes apart: a dimension is zero or more, while the complement of
            // a row is negative, ~0 = -1 and ~7 = -8. Row 0 and dimension 0 therefore do not
            // collide. A leaf has no value after it.
            if (c >= 0) w.put<float>(3.5f);
        }
    }
    return bytesOf(w);
}

// One tree over the 8 rows: a chain splitting one row off at a time.
std::vector<int32_t> kdChain(int first = 0) {
    // From row 0 this gives 7 pairs of a split on dimension 0 and a leaf, then the leaf of row 7:
    // 15 codes. A tree with n leaves needs n - 1 splits, so the last row has none of its own.
    std::vector<int32_t> codes;
    for (int r = first; r < 7; ++r) {
        codes.push_back(0);
        codes.push_back(~r);
    }
    codes.push_back(~7);
    return codes;
}

TEST_F(IndexFileRefusalTest, AKdForestThatCannotBeTrueIsRefused) {
    Layout l = layoutOf("kdtree", settings(2, 1, "random", 1));
    ASSERT_EQ(l.sections[1].name, "KDTREES");
    auto withForest = [&](const std::string& payload) {
        Layout changed = l;
        changed.sections[1].payload = payload;
        return assemble(changed);
    };
    putFile(path(), withForest(kdSection(1, {kdChain()})));
    EXPECT_EQ(loadIndex<float>(path(), &data).index->size(), 8);

    auto swapRow = [](int32_t from, int32_t to) {
        auto c = kdChain();
        // Puts one row in place of another, so the tree keeps its form. Turning row 3 into 2 names
        // row 2 twice and leaves row 3 out; turning it into 8 leaves the range.
        std::replace(c.begin(), c.end(), ~from, ~to);
        return c;
    };
    auto shortTree = kdChain();
    // Drops the last split with the leaves of rows 6 and 7, which leaves 12 codes ending in a
    // split without its upper side. The leaf added next closes the tree, so it is well formed and
    // lacks just row 7.
    shortTree.resize(shortTree.size() - 3);
    shortTree.push_back(~6);
    auto badDim = kdChain();
    // Code 2 is the dimension of the second split. The rows have dimensions 0 and 1, so 2 is the
    // first one out of range.
    badDim[2] = 2;
    struct Case {
        const char* label;
        std::string payload;
        std::string message;
    };
    const Case cases[] = {
        {"tree count other than the settings", kdSection(2, {kdChain(), kdChain()}),
         "holds 2 trees, the settings say 1"},
        {"split dimension out of range", kdSection(1, {badDim}), "splits on dimension 2 of 2"},
        {"row out of range", kdSection(1, {swapRow(3, 8)}), "names row 8 of a dataset of 8"},
        {"row twice", kdSection(1, {swapRow(3, 2)}), "names row 2 twice in tree 0"},
        {"rows missing", kdSection(1, {shortTree}),
         "has a tree 0 holding 7 of the dataset's 8 rows"},
        {"truncated tree", kdSection(1, {{0, ~0}}), "needs 4 bytes for a kd-tree node, 0 are left"},
        // More splits than a forest over 8 rows can have: the array of splits outgrows the room
        // set aside for it while a child's place in it is still being filled.
        {"more splits than the rows allow", kdSection(1, {std::vector<int32_t>(20, 0)}),
         "needs 4 bytes for a kd-tree node, 0 are left"},
        {"left over bytes", kdSection(1, {kdChain()}) + "abcd", "4 bytes are left over"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expectError([&] { load(withForest(c.payload)); },
                    {path() + ": the section KDTREES: " + c.message});
    }
}

TEST_F(IndexFileRefusalTest, OnlyTheDatasetTheIndexWasBuiltOnIsAccepted) {
    auto index = buildIndex<float>("kdtree", settings(2, 1, "random", 2), data);
    saveIndex(*index, path(), false);
    const std::string prefix = "The dataset does not match the one the index was built on (";

    Dataset<float> fewer = test_support::randomDataset<float>(7, 2, 1);
    expectError([&] { loadIndex<float>(path(), &fewer); },
                {prefix + path() + " was built on 8 x 2 rows, the dataset is 7 x 2)"});
    Dataset<float> wider = test_support::randomDataset<float>(8, 3, 1);
    expectError([&] { loadIndex<float>(path(), &wider); }, {prefix, "the dataset is 8 x 3)"});
    Dataset<float> changed = tinyRows();
    // Moves one value of row 5 from 2 to the next float above it. The shape still matches, so the
    // refusal has to come from the fingerprint.
    changed.vecs[5][1] = std::nextafter(changed.vecs[5][1], 10.0f);
    expectError([&] { loadIndex<float>(path(), &changed); },
                {prefix + path() + " was built on rows with fingerprint ", ", the dataset's is "});
    expectError([&] { loadIndex<float>(path(), nullptr); },
                {path() + ": does not hold its rows; load it with the dataset"});
    // The same values wrapped from a caller's buffer are the same dataset.
    std::vector<float> buffer;
    // Lays the rows end to end, as the wrapping dataset expects. The buffer is declared first and
    // so outlives the dataset that refers to it.
    for (const auto& row : data.vecs) buffer.insert(buffer.end(), row.begin(), row.end());
    Dataset<float> wrapped(buffer.data(), 8, 2);
    EXPECT_NO_THROW(loadIndex<float>(path(), &wrapped));
}

// ---- saving -------------------------------------------------------------------------------------

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no particular order; sorting makes the list
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(IndexFileRefusalTest, AFailedSaveLeavesTheOldFileAndNoTemporaryBehind) {
    putFile(path(), "previous contents");
    // An index that cannot be saved: not built yet.
    registerIndexes();
    // The helper buildIndex does the registering elsewhere. It cannot be used here because it also
    // builds the index.
    registerCenterChoosers();
    auto unbuilt = (*findIndexFactory<float>("kmeans"))(data, settings(2, 1, "random", 1));
    expectError([&] { saveIndex(*unbuilt, path(), false); },
                {"Cannot save the index to " + path() + ": The k-means tree has not been built"});
    EXPECT_EQ(fileBytes(path()), "previous contents");
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"hostile.idx"});

    // A write the file system refuses: the file-size limit stands in for a full disk.
    Dataset<float> big = test_support::randomDataset<float>(4000, 32, 2);
    auto index = buildIndex<float>("kdtree", settings(2, 1, "random", 2), big);
    struct sigaction ignore {
    }, previous{};
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit fails
    // with EFBIG instead, which the save can report.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit{}, saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Starts from the saved values so that the hard limit stays as it is. Lowering just the soft
    // limit allows it to be raised again afterwards without privileges.
    limit = saved;
    // The 4000 x 32 float rows take 512000 bytes, far over these 65536, so the save fails partway
    // through writing.
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string message;
    int code = 0;
    try {
        saveIndex(*index, path(), true);
    } catch (const IOError& e) {
        message = e.what();
        code = e.code();
    }
    // The limit and the signal action hold for the whole process. They are restored before the
    // first check, so that a failing check cannot leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_THAT(message, StartsWith("Cannot save the index to " + path() + ": "));
    EXPECT_THAT(message, HasSubstr("File too large"));
    EXPECT_EQ(code, EFBIG);
    EXPECT_EQ(fileBytes(path()), "previous contents");
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"hostile.idx"});

    // A folder that does not exist.
    const std::string nowhere = folder.file("missing/index");
    expectError([&] { saveIndex(*index, nowhere, false); },
                {"Cannot save the index to " + nowhere + ": ", "No such file or directory"});
}

TEST_F(IndexFileRefusalTest, ASaveReplacesTheFileWhole) {
    // The old file is much longer than the new one. A save that wrote over it in place without
    // shortening it would leave a tail of x, and the comparison with the stream's bytes would show
    // it.
    putFile(path(), std::string(100000, 'x'));
    auto index = buildIndex<float>("kmeans", settings(2, 1, "random", 1), data);
    saveIndex(*index, path(), false);
    std::stringstream s;
    saveIndex(*index, s, false);
    EXPECT_TRUE(fileBytes(path()) == s.str());
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"hostile.idx"});
}

TEST_F(IndexFileRefusalTest, AFailingStreamIsReported) {
    // A stream that accepts 100 bytes and then fails.
    class Full : public std::streambuf {
      protected:
        // The class sets up no put area, so each character written arrives here. The first 100 are
        // accepted and the 101st gets end of file, which makes the stream go bad. An ostream does
        // not throw on that by default, so saveIndex has to look at the stream's state to report
        // it.
        int_type overflow(int_type c) override {
            if (++written > 100) return traits_type::eof();
            return c;
        }
        int written = 0;
    } full;
    std::ostream out(&full);
    auto index = buildIndex<float>("kmeans", settings(2, 1, "random", 1), data);
    expectError([&] { saveIndex(*index, out, true); }, {"Writing to the output stream failed"});
}

}  // namespace
}  // namespace vorin
