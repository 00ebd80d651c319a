/*
 * Writes an index to a file or stream and reads it back, in a format of a preamble followed by
 * named, checksummed sections whose payloads start at multiples of 64 bytes. Saving gathers the
 * kind's own sections in memory, then emits HEADER, optionally DATA, the kind's sections and
 * optionally IDS. Loading walks the same order strictly: the header picks the factory, the rows
 * come from the caller, a mapping or a read, and the kind then restores itself from its sections.
 * The dataset fingerprint ties these paths together, serving as the header's identity of the rows,
 * the DATA checksum and the test for rewritten mapped files.
 */
#include "vorin/nn/IndexFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorin/algo/IndexRegistry.h"
#include "vorin/algo/KindTable.h"
#include "vorin/algo/RowIds.h"
#include "vorin/util/BinaryStream.h"
#include "vorin/util/FileUtils.h"
#include "vorin/util/ReplaceFile.h"

namespace vorin {

namespace {

// Eight characters without a terminating zero, so comparisons must go by length and not treat it
// as a C string.
constexpr char MAGIC[8] = {'V', 'O', 'R', 'I', 'N', 'I', 'D', 'X'};
constexpr size_t PREAMBLE_BYTES = 16;        // magic, version, section count
constexpr size_t SECTION_HEADER_BYTES = 24;  // name, length, checksum
constexpr size_t NAME_BYTES = 8;
// Offsets count from the index's first byte. With the index at the start of a mapped file, the
// rows therefore begin at a 64-byte boundary in memory too.
constexpr uint64_t PAYLOAD_ALIGN = 64;
constexpr uint32_t MAX_SECTIONS = 64;
constexpr uint32_t HOLDS_DATA = 1;
// Version 2 on: an IDS section follows the kind's sections.
constexpr uint32_t HOLDS_IDS = 2;

// The reader holds the header's strings and its settings count to these limits, so a damaged
// length is refused instead of followed.
constexpr size_t MAX_KIND_LENGTH = 64;
constexpr uint32_t MAX_PARAMS = 64;
constexpr size_t MAX_KEY_LENGTH = 256;
constexpr size_t MAX_TEXT_LENGTH = 4096;

// Payloads are read in pieces of at most this size. Of unknown length (a pipe), the first piece is
// FIRST_PIECE and each further one twice the one before, so a length the data does not back never
// reserves more than what actually arrived and one piece beyond.
constexpr uint64_t READ_PIECE = uint64_t(1) << 24;
constexpr uint64_t FIRST_PIECE = uint64_t(1) << 16;

// These numbers are stored in files, so changing or reusing one would make existing files read
// wrongly.
enum ParamTag : uint8_t { TAG_INT = 1, TAG_UINT = 2, TAG_FLOAT = 3, TAG_TEXT = 4 };

// The outer modulo turns a full 64 into 0 for a position already aligned. After the preamble and
// the first section header the position is 16 + 24 = 40, which gives 24 bytes of padding and a
// payload at 64.
uint64_t paddingAfter(uint64_t position) {
    return (PAYLOAD_ALIGN - position % PAYLOAD_ALIGN) % PAYLOAD_ALIGN;
}

std::string hex64(uint64_t v) {
    // Sixteen digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Section names are shown as they are when printable, else byte by byte.
std::string printableName(const char (&name)[NAME_BYTES]) {
    std::string text;
    for (char c : name) {
        // A name of the full eight bytes has no terminator, so the array's bound ends the loop
        // there; a shorter one ends at its first zero.
        if (c == '\0') break;
        if (c >= 0x21 && c <= 0x7e) {
            text += c;
        } else {
            char esc[5];
            // Without the cast a negative char would widen to a large unsigned value and print
            // more than two digits. A space falls outside the printable range above and shows as
            // \x20.
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
            text += esc;
        }
    }
    return text;
}

void ensureKindsRegistered() {
    static std::once_flag once;
    // Loads may run on several threads; later callers wait here until the first registration has
    // finished, so a factory lookup after this call sees the registered kinds.
    std::call_once(once, [] { registerIndexes(); });
}

// Calls fn(bytes, length) over the rows' elements in file order (little-endian), in as few
// pieces as their layout allows.
template <class T, class F>
void forEachRowBytes(const Dataset<T>& data, F&& fn) {
    const size_t cols = static_cast<size_t>(data.cols());
    const size_t rows = static_cast<size_t>(data.rows());
    // Rows are contiguous when row i starts exactly i * cols elements after row 0. Needs at least
    // one row, all of equal length: the contiguous branch touches row 0 unconditionally, so
    // callers deal with empty datasets beforehand.
    bool contiguous = true;
    for (size_t i = 1; i < rows && contiguous; ++i)
        contiguous = data.vecs[i].data() == data.vecs[0].data() + i * cols;
    if constexpr (storedAsIs<T>) {
        if (contiguous) {
            fn(reinterpret_cast<const std::byte*>(data.vecs[0].data()), rows * cols * sizeof(T));
            return;
        }
        for (const auto& row : data.vecs)
            fn(reinterpret_cast<const std::byte*>(row.data()), cols * sizeof(T));
    } else {
        // One buffer serves every row, so fn has to consume the bytes before it returns.
        std::vector<std::byte> buffer(cols * sizeof(T));
        for (const auto& row : data.vecs) {
            storeLE(buffer.data(), row.data(), cols);
            fn(buffer.data(), buffer.size());
        }
    }
}

template <class T>
void requireEqualRows(const Dataset<T>& data) {
    // Row 0 sets the width. The byte counts and the contiguity test elsewhere multiply by it, so a
    // single row of another length would make them read the wrong memory.
    const size_t cols = static_cast<size_t>(data.cols());
    for (int i = 0; i < data.rows(); ++i)
        if (data.vecs[i].size() != cols)
            throw VORINException("Row " + std::to_string(i) + " has " +
                                 std::to_string(data.vecs[i].size()) + " elements, row 0 has " +
                                 std::to_string(cols));
}

// ---- writing --------------------------------------------------------------------------------

// Keeps an index's sections until the file's section count is known.
class SectionCollector : public SectionWriter {
  public:
    void writeSection(std::string_view name, ByteWriter payload) override {
        // The file has eight bytes for a name; a longer one would be cut and could then collide
        // with another or fail to match on loading.
        if (name.empty() || name.size() > NAME_BYTES)
            throw VORINException("Invalid section name '" + std::string(name) + "'");
        sections.emplace_back(std::string(name), std::move(payload));
    }
    std::vector<std::pair<std::string, ByteWriter>> sections;
};

// Emits the format in file order, with no way back to patch earlier bytes, so counts, lengths and
// checksums have to be known before they are written.
class FileWriter {
  public:
    // Remembers where the index begins in the sink, since a sink may already hold other bytes and
    // padding is counted from the index's start.
    explicit FileWriter(ByteSink& sink) : sink_(sink), start_(sink.written()) {}

    void preamble(uint32_t version, uint32_t sections) {
        ByteWriter w;
        w.putArray(std::span<const std::byte>(reinterpret_cast<const std::byte*>(MAGIC), 8));
        w.put<uint32_t>(version);
        w.put<uint32_t>(sections);
        sink_.write(w.bytes().data(), w.size());
    }

    // The header of a section, then the zero padding that aligns its payload.
    void sectionHeader(std::string_view name, uint64_t length, uint64_t checksum) {
        // Zero-filled, so a name shorter than eight bytes is padded with zeros, which is what the
        // reader compares against.
        char field[NAME_BYTES] = {};
        std::memcpy(field, name.data(), std::min(name.size(), NAME_BYTES));
        ByteWriter w;
        w.putArray(
            std::span<const std::byte>(reinterpret_cast<const std::byte*>(field), NAME_BYTES));
        w.put<uint64_t>(length);
        w.put<uint64_t>(checksum);
        // The 24 header bytes still sit in w and not in the sink, so they are added to get the
        // position where padding starts.
        const uint64_t at = sink_.written() - start_ + w.size();
        w.putArray(std::span<const std::byte>(std::vector<std::byte>(paddingAfter(at))));
        sink_.write(w.bytes().data(), w.size());
    }

    void section(std::string_view name, const ByteWriter& payload) {
        sectionHeader(name, payload.size(), checksum64(payload.bytes().data(), payload.size()));
        sink_.write(payload.bytes().data(), payload.size());
    }

    ByteSink& sink() { return sink_; }

  private:
    ByteSink& sink_;
    uint64_t start_;
};

// Layout: the number of settings, then for each its key, a one-byte type tag and the value.
// readInfo takes them apart in the same order, so both change together.
void putParams(ByteWriter& w, const Params& params) {
    const auto items = params.items();
    w.put<uint32_t>(static_cast<uint32_t>(items.size()));
    for (const auto& [key, value] : items) {
        w.putString(key);
        switch (value.kind()) {
            case Variant::Kind::Int:
                w.put<uint8_t>(TAG_INT);
                w.put<int32_t>(value.get<int>());
                break;
            case Variant::Kind::UInt:
                w.put<uint8_t>(TAG_UINT);
                w.put<uint32_t>(value.get<unsigned>());
                break;
            case Variant::Kind::Float:
                w.put<uint8_t>(TAG_FLOAT);
                w.put<float>(value.get<float>());
                break;
            case Variant::Kind::Text:
                w.put<uint8_t>(TAG_TEXT);
                w.putString(value.get<std::string>());
                break;
            case Variant::Kind::Void:
                // Thrown while the header is still being built in memory, before the preamble goes
                // out, so nothing half-written reaches the sink.
                throw VORINException("The setting '" + key + "' has no value and cannot be saved");
        }
    }
}

template <class T>
void saveTyped(const NNIndex& index, const Dataset<T>& data, ByteSink& sink, bool withData) {
    // An index over no rows (a graph started empty, or one compacted past every row it was built
    // over) holds its points in its own sections; the header gives it its dimension.
    const bool noRows = data.rows() == 0;
    // Without rows the dataset has no width to offer, so the index's own vector length goes into
    // the header and later seeds the empty index on loading.
    const int cols = noRows ? index.veclen() : data.cols();
    if (cols < 1) throw VORINException("An index over an empty dataset cannot be saved");
    // There are no rows to hold.
    if (noRows) withData = false;
    // Comes before the first write, so ragged rows are refused with the sink still untouched.
    requireEqualRows(data);
    const uint64_t fingerprint = datasetFingerprint(data);

    // The preamble states the number of sections, which is known only after the index has handed
    // over all of its own. The cost is that these sections are held in memory until written.
    SectionCollector own;
    index.saveSections(own);
    // An index whose ids are its row numbers stores none: its file reads as it always did.
    const RowIds& rowIds = index.rowIds();
    // A negative size counts as no points.
    const size_t points = static_cast<size_t>(std::max(index.size(), 0));
    // Ids are stored when they differ from the row numbers, when the table covers more rows than
    // the index has points, or when rows were removed, since the removal marks travel in this
    // table.
    const bool withIds =
        !rowIds.identity() || rowIds.rows() > points || index.removedCount() > 0;
    ByteWriter ids;
    if (withIds) {
        // A copy, so the extension, cutting and marking below leave the index's own table as it
        // is.
        std::vector<int64_t> table = rowIds.table();
        // Rows the kind gained past the table (a direct add) carry the ids an add would give.
        const size_t known = table.size();
        // With 90 ids for 100 points, ten default ids are appended for rows 90 to 99.
        if (known < points) {
            const std::vector<int64_t> extra = rowIds.defaults(points - known);
            table.insert(table.end(), extra.begin(), extra.end());
        }
        // Fixes the length at the number of points, dropping ids past it; readIds refuses a table
        // of any other length.
        table.resize(points, RowIds::NONE);
        // The removal marks travel as the rows without an id.
        for (size_t r = 0; r < points; ++r)
            if (index.isRemoved(static_cast<int>(r))) table[r] = RowIds::NONE;
        // Layout: the count, the largest id ever held, then the ids.
        ids.put<uint64_t>(table.size());
        // The larger of the recorded maximum and the table's own, because the default ids just
        // appended may exceed what the index had recorded. An empty table contributes NONE.
        ids.put<int64_t>(std::max(rowIds.largest(),
                                  table.empty() ? RowIds::NONE : *std::max_element(table.begin(), table.end())));
        ids.putArray(std::span<const int64_t>(table));
    }

    ByteWriter header;
    // From here the field order is the one readInfo expects: element type, kind, settings, rows,
    // columns, fingerprint, flags.
    header.put<uint32_t>(static_cast<uint32_t>(elementTypeOf<T>()));
    header.putString(index.kind());
    putParams(header, index.parameters());
    header.put<uint64_t>(static_cast<uint64_t>(data.rows()));
    header.put<uint64_t>(static_cast<uint64_t>(cols));
    header.put<uint64_t>(fingerprint);
    // Each flag announces an optional section; the loader looks for DATA or IDS by these bits
    // alone.
    header.put<uint32_t>((withData ? HOLDS_DATA : 0) | (withIds ? HOLDS_IDS : 0));

    FileWriter out(sink);
    // An index over no rows takes a version of its own, since a row count of zero is refused in
    // lower ones. The section count is HEADER, the kind's sections, and one more for each of DATA
    // and IDS: four sections of the kind with both make 7.
    out.preamble(noRows ? NO_ROWS_INDEX_FORMAT_VERSION : INDEX_FORMAT_VERSION,
                 static_cast<uint32_t>(1 + (withData ? 1 : 0) + own.sections.size() +
                                       (withIds ? 1 : 0)));
    out.section("HEADER", header);
    if (withData) {
        // The payload is the fingerprinted bytes, so its checksum is the fingerprint.
        const uint64_t bytes =
            static_cast<uint64_t>(data.rows()) * static_cast<uint64_t>(data.cols()) * sizeof(T);
        out.sectionHeader("DATA", bytes, fingerprint);
        // The rows go straight to the sink without being gathered first, which keeps memory use
        // low for large datasets. The padding is already out, so these bytes start aligned.
        forEachRowBytes(data, [&](const std::byte* p, size_t n) { sink.write(p, n); });
    }
    for (const auto& [name, payload] : own.sections) out.section(name, payload);
    // Has to be last: on loading, the id count is compared with the index's size, which is settled
    // only once the kind's sections are read.
    if (withIds) out.section("IDS", ids);
    sink.flush();
}

void saveTo(const NNIndex& index, ByteSink& sink, bool withData) {
    // The kind's sections and the ids are taken at one moment: adds and removals wait.
    const auto held = index.access().shared();
    // Done before anything is written, so a failure here leaves the sink without a partial index.
    index.checkStorage();
    const IndexedData data = index.indexedData();
    // The variant's alternative fixes the element type, and with it the type recorded in the
    // header.
    std::visit([&](const auto* rows) { saveTyped(index, *rows, sink, withData); }, data);
}

// ---- reading --------------------------------------------------------------------------------

std::span<const std::byte> bytesOf(const ByteBuffer& b) {
    return {reinterpret_cast<const std::byte*>(b.data()), b.size()};
}

// The name holds eight raw bytes and may lack a terminating zero, so it is compared by length and
// shown through printableName.
struct SectionHeader {
    char name[NAME_BYTES];
    uint64_t length;
    uint64_t checksum;
};

// Reads the format front to back without seeking. Calls follow the file's order: preamble,
// readInfo, a header and payload for each further section, then finish. Errors carry the source's
// name.
class FileReader : public SectionReader {
  public:
    // Positions count from where the source stands now, so an index may follow other data in a
    // stream and its padding still comes out as written.
    explicit FileReader(InputStream& source)
        : source_(source), name_(source.path()), start_(source.consumed()) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw VORINException(name_ + ": " + what);
    }

    const std::string& name() const { return name_; }
    uint64_t position() const { return source_.consumed() - start_; }

    void preamble() {
        std::byte bytes[PREAMBLE_BYTES];
        const size_t got = source_.read(bytes, PREAMBLE_BYTES);
        if (got == 0) fail("is empty, not an index file");
        // Compares only as many bytes as arrived. A file of five bytes reading VORIN passes here
        // and is reported as cut short below, while five other bytes are reported as no index
        // file.
        if (std::memcmp(bytes, MAGIC, std::min(got, sizeof MAGIC)) != 0)
            fail("is not an index file of this library (it does not start with \"VORINIDX\")");
        if (got < PREAMBLE_BYTES)
            fail("ends after " + std::to_string(got) + " bytes, inside the file's first " +
                 std::to_string(PREAMBLE_BYTES));
        ByteReader r(std::span<const std::byte>(bytes, PREAMBLE_BYTES), name_);
        // The magic was compared above; this only moves the reader on to the version.
        r.take(sizeof MAGIC, "the magic");
        const uint32_t version = r.get<uint32_t>("the format version");
        if (version < OLDEST_INDEX_FORMAT_VERSION || version > NEWEST_INDEX_FORMAT_VERSION)
            fail("is in index format version " + std::to_string(version) +
                 "; this library reads versions " + std::to_string(OLDEST_INDEX_FORMAT_VERSION) +
                 (NEWEST_INDEX_FORMAT_VERSION - OLDEST_INDEX_FORMAT_VERSION == 1 ? " and " : " to ") +
                 std::to_string(NEWEST_INDEX_FORMAT_VERSION));
        version_ = version;
        sections_ = r.get<uint32_t>("the section count");
        if (sections_ < 1 || sections_ > MAX_SECTIONS)
            fail("announces " + std::to_string(sections_) + " sections (1 to " +
                 std::to_string(MAX_SECTIONS) + " are possible)");
    }

    // The header of the next section, which must be called expected, and its padding.
    SectionHeader nextHeader(std::string_view expected) {
        // Stops at the announced count, so a kind asking for one section too many gets a clear
        // error instead of reading whatever follows the index.
        if (read_ == sections_)
            fail("ends after its " + std::to_string(sections_) + " sections, before the section " +
                 std::string(expected));
        std::byte bytes[SECTION_HEADER_BYTES];
        readExact(bytes, SECTION_HEADER_BYTES, "a section header");
        SectionHeader h;
        ByteReader r(std::span<const std::byte>(bytes, SECTION_HEADER_BYTES), name_);
        std::memcpy(h.name, r.take(NAME_BYTES, "a section name").data(), NAME_BYTES);
        h.length = r.get<uint64_t>("a section length");
        h.checksum = r.get<uint64_t>("a section checksum");
        char want[NAME_BYTES] = {};
        std::memcpy(want, expected.data(), std::min(expected.size(), NAME_BYTES));
        // All eight bytes count, including the zero padding, so a name that merely begins with the
        // expected one does not match.
        if (std::memcmp(h.name, want, NAME_BYTES) != 0)
            fail("has a section " + printableName(h.name) + " where the section " +
                 std::string(expected) + " belongs");
        // At most 63, so it fits the array below.
        const uint64_t pad = paddingAfter(position());
        std::byte zeros[PAYLOAD_ALIGN];
        readExact(zeros, pad, "the padding before a section");
        // Checksums cover payloads alone, so damage in the padding would go unnoticed without this
        // loop.
        for (uint64_t i = 0; i < pad; ++i)
            if (zeros[i] != std::byte{0})
                fail("has bytes other than zero in the padding before the section " +
                     std::string(expected));
        // Where the source knows its size, a length beyond it is refused before any memory is set
        // aside; readPayload relies on this for its reserve.
        const auto left = source_.remaining();
        if (left && h.length > *left)
            fail("is truncated: the section " + std::string(expected) + " needs " +
                 std::to_string(h.length) + " bytes, " + std::to_string(*left) + " are left");
        // Counted after every check has passed; finish compares this with the announced number.
        ++read_;
        return h;
    }

    // The returned reader is given a span over payload_, which the next call clears and refills,
    // so one section should be read out before the next is requested.
    ByteReader readSection(std::string_view expected) override {
        const SectionHeader h = nextHeader(expected);
        readPayload(h, payload_);
        const std::string label = "the section " + std::string(expected);
        // The checksum is compared before any field is parsed, so later errors concern the content
        // and not damaged bytes.
        verify(h, checksum64(payload_.data(), payload_.size()), label);
        return ByteReader(bytesOf(payload_), name_ + ": " + label);
    }

    void verify(const SectionHeader& h, uint64_t actual, const std::string& label) const {
        if (actual != h.checksum)
            fail(label + " is corrupt: its checksum is " + hex64(actual) + ", the file says " +
                 hex64(h.checksum));
    }

    // The payload into bytes. Its length was checked against a known size; without one it is
    // read in growing pieces, and memory grows only with what actually arrives.
    void readPayload(const SectionHeader& h, ByteBuffer& bytes) {
        bytes.clear();
        const bool known = source_.remaining().has_value();
        // The length is known to fit the source, so one reservation does and extending moves
        // nothing.
        if (known) bytes.reserve(static_cast<size_t>(h.length));
        uint64_t piece = known ? READ_PIECE : FIRST_PIECE;
        for (uint64_t left = h.length; left > 0;) {
            const size_t n = static_cast<size_t>(std::min(left, piece));
            readExact(bytes.extend(n), n, "a section");
            left -= n;
            // A section of 200,000 bytes from a pipe arrives as 65,536, then 131,072, then the
            // remaining 3,392. Doubling stops at 16 MiB.
            piece = std::min(2 * piece, READ_PIECE);
        }
    }

    // Compares no checksum. The callers have already matched the caller's dataset to the header's
    // fingerprint or checksummed the mapped bytes.
    void skipPayload(const SectionHeader& h) {
        if (source_.skip(h.length) != h.length) fail("ends inside a section");
    }

    void readExact(void* data, size_t bytes, const char* what) {
        const size_t got = source_.read(data, bytes);
        // A short read is an error, and the position reported already includes the bytes that did
        // arrive.
        if (got != bytes)
            fail("is truncated: it ends after " + std::to_string(position()) + " bytes, inside " +
                 what);
    }

    // Every announced section was read, and, for a whole file, nothing follows them.
    void finish(bool wholeFile) {
        // Catches a file announcing more sections than its kind reads; reading more than announced
        // already fails in nextHeader.
        if (read_ != sections_)
            fail("announces " + std::to_string(sections_) + " sections, its index has " +
                 std::to_string(read_));
        // In a stream the bytes after the index belong to the caller and stay unread.
        if (!wholeFile) return;
        const auto left = source_.remaining();
        if (left && *left > 0)
            fail("has " + std::to_string(*left) + " bytes after its last section");
    }

    // Parses HEADER, which must be the first section, and checks each value's range before it is
    // used or narrowed. Fields have to be taken in the order saveTyped puts them.
    IndexFileInfo readInfo() {
        ByteReader r = readSection("HEADER");
        IndexFileInfo info;
        info.formatVersion = version_;
        const uint32_t type = r.get<uint32_t>("the element type");
        // UInt8 is the highest value accepted, so the cast below cannot give a type past it.
        if (type > static_cast<uint32_t>(ElementType::UInt8))
            r.fail("names an unknown element type " + std::to_string(type));
        info.elementType = static_cast<ElementType>(type);
        info.kind = r.getString(MAX_KIND_LENGTH, "the index kind");
        const uint32_t count = r.get<uint32_t>("the number of settings");
        if (count > MAX_PARAMS)
            r.fail("holds " + std::to_string(count) + " settings, at most " +
                   std::to_string(MAX_PARAMS) + " are allowed");
        for (uint32_t i = 0; i < count; ++i) {
            const std::string key = r.getString(MAX_KEY_LENGTH, "a setting's name");
            const uint8_t tag = r.get<uint8_t>("a setting's type");
            switch (tag) {
                case TAG_INT:
                    info.params[key] = static_cast<int>(r.get<int32_t>("a setting"));
                    break;
                case TAG_UINT:
                    info.params[key] = static_cast<unsigned>(r.get<uint32_t>("a setting"));
                    break;
                case TAG_FLOAT:
                    info.params[key] = r.get<float>("a setting");
                    break;
                case TAG_TEXT:
                    info.params[key] = r.getString(MAX_TEXT_LENGTH, "a setting");
                    break;
                default:
                    // The size of an unknown value is unknown too, so nothing after it could be
                    // read reliably.
                    r.fail("gives the setting '" + key + "' an unknown type " +
                           std::to_string(tag));
            }
        }
        const uint64_t rows = r.get<uint64_t>("the row count");
        const uint64_t cols = r.get<uint64_t>("the column count");
        // Rows and columns are kept as int from here on; checking against the int maximum first
        // makes the casts below exact.
        constexpr uint64_t LIMIT = std::numeric_limits<int>::max();
        // An index over no rows, all its points in its sections, takes version 3, and only it.
        const uint64_t fewest = version_ >= NO_ROWS_INDEX_FORMAT_VERSION ? 0 : 1;
        if (rows < fewest || rows > LIMIT || cols < 1 || cols > LIMIT)
            r.fail("gives the dataset an impossible shape " + std::to_string(rows) + " x " +
                   std::to_string(cols));
        if (version_ == NO_ROWS_INDEX_FORMAT_VERSION && rows > 0)
            r.fail("is of version 3, which holds indexes over no rows, for " +
                   std::to_string(rows) + " rows (version 2 holds those)");
        info.rows = static_cast<int>(rows);
        info.cols = static_cast<int>(cols);
        info.fingerprint = r.get<uint64_t>("the dataset fingerprint");
        const uint32_t flags = r.get<uint32_t>("the flags");
        // Version 1 knows no IDS section, so the ids flag in such a file counts as unknown.
        const uint32_t known = version_ >= 2 ? HOLDS_DATA | HOLDS_IDS : HOLDS_DATA;
        // Refused instead of ignored, because a flag can announce a section the loader would not
        // expect.
        if ((flags & ~known) != 0)
            r.fail("sets flags this library does not know (" + hex64(flags) + ")");
        info.holdsData = (flags & HOLDS_DATA) != 0;
        info.holdsIds = (flags & HOLDS_IDS) != 0;
        if (rows == 0 && info.holdsData) r.fail("announces the rows of a dataset of no rows");
        // Leftover bytes mean writer and reader disagree about the layout, so they are an error.
        r.expectEnd();
        return info;
    }

    InputStream& source() { return source_; }

  private:
    InputStream& source_;
    std::string name_;
    uint64_t start_;
    uint32_t sections_ = 0;
    uint32_t read_ = 0;
    uint32_t version_ = 0;
    // Reused from section to section to save allocations, and the memory behind the readers that
    // readSection returns.
    ByteBuffer payload_;
};

// Rows mapped from a file stay the ones checked only while the file does: the file is watched
// through a descriptor of its own, so a file renamed over the path (which leaves the mapped one
// intact) is no change, while one shortened or rewritten in place is. A change of size is an
// error at once; a new modification time makes the rows' checksum be taken again, and only other
// rows are an error.
class MappedFileWatch {
  public:
    MappedFileWatch(const FileHandle& file, std::span<const std::byte> rows, uint64_t fingerprint)
        : path_(file.path()), rows_(rows), fingerprint_(fingerprint) {
        // A duplicate refers to the same open file, so the watch goes on working after the caller
        // closes its handle. The close-on-exec flag keeps it out of programs started later.
        fd_ = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) throwIOError(path_);
        struct stat st;
        // The destructor does not run for an object whose constructor throws, so the descriptor
        // has to be closed here.
        if (::fstat(fd_, &st) != 0) {
            ::close(fd_);
            throwIOError(path_);
        }
        size_ = st.st_size;
        seen_ = st.st_mtim;
    }
    ~MappedFileWatch() { ::close(fd_); }
    MappedFileWatch(const MappedFileWatch&) = delete;
    MappedFileWatch& operator=(const MappedFileWatch&) = delete;

    void check() const {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throwIOError(path_);
        // Comes before the rows are touched: reading mapped pages past the end of a shortened file
        // raises SIGBUS and ends the process.
        if (st.st_size != size_)
            throw VORINException(path_ + " :: the file changed after its rows were mapped: it holds " +
                                 std::to_string(st.st_size) + " bytes, not " +
                                 std::to_string(size_) + "; load it again");
        // Guards seen_ and keeps threads that noticed the same change from all summing the rows at
        // once; those that waited usually find the new time recorded and return.
        std::lock_guard<std::mutex> lock(mutex_);
        if (st.st_mtim.tv_sec == seen_.tv_sec && st.st_mtim.tv_nsec == seen_.tv_nsec) return;
        if (checksum64(rows_.data(), rows_.size()) != fingerprint_)
            throw VORINException(path_ +
                                 " :: the file was rewritten after its rows were mapped: they are "
                                 "no longer the rows loaded; load it again");
        // The rows proved unchanged, so the new time is accepted and the next check is cheap
        // again.
        seen_ = st.st_mtim;
    }

  private:
    std::string path_;
    std::span<const std::byte> rows_;
    uint64_t fingerprint_;
    int fd_ = -1;
    off_t size_ = 0;
    mutable std::mutex mutex_;
    mutable timespec seen_{};
};

// The rows of a file that holds them, with the mapping they may live in and its watch. The rows
// go first.
template <class T>
struct StoredRows : IndexStorage {
    // Members are destroyed in reverse order of declaration, so rows goes before the watch and the
    // mapping it may point into. Reordering them would leave rows pointing at unmapped memory
    // during destruction.
    std::unique_ptr<FileMapping> mapping;
    std::unique_ptr<MappedFileWatch> watch;
    Dataset<T> rows;

    void check() const override {
        // No watch exists when the rows were read into memory, since later changes to the file
        // cannot reach them.
        if (watch) watch->check();
    }
};

template <class T>
void requireSameDataset(const Dataset<T>& data, const IndexFileInfo& info,
                        const std::string& name) {
    const auto mismatch = [&](const std::string& detail) {
        throw VORINException("The dataset does not match the one the index was built on (" +
                             detail + ")");
    };
    // The cheap shape checks come first and name the exact difference; the fingerprint below has
    // to go through every element.
    if (data.rows() != info.rows || data.cols() != info.cols)
        mismatch(name + " was built on " + std::to_string(info.rows) + " x " +
                 std::to_string(info.cols) + " rows, the dataset is " +
                 std::to_string(data.rows()) + " x " + std::to_string(data.cols()));
    for (int i = 0; i < data.rows(); ++i)
        if (static_cast<int>(data.vecs[i].size()) != info.cols)
            mismatch("row " + std::to_string(i) + " of the dataset has " +
                     std::to_string(data.vecs[i].size()) + " elements, not " +
                     std::to_string(info.cols));
    // Same shape but other values, or the same rows in another order, end up here.
    const uint64_t fingerprint = datasetFingerprint(data);
    if (fingerprint != info.fingerprint)
        mismatch(name + " was built on rows with fingerprint " + hex64(info.fingerprint) +
                 ", the dataset's is " + hex64(fingerprint));
}

// The file's rows: mapped when a file is at hand and allowed, else read.
template <class T>
std::shared_ptr<StoredRows<T>> readRows(FileReader& f, const IndexFileInfo& info,
                                        const FileHandle* mappable, uint64_t fileSize) {
    const SectionHeader h = f.nextHeader("DATA");
    const uint64_t elements = static_cast<uint64_t>(info.rows) * static_cast<uint64_t>(info.cols);
    // Both factors fit an int, so their product fits 64 bits, but multiplying by the element size
    // might not. Dividing the limit instead avoids that overflow.
    if (elements > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T) ||
        h.length != elements * sizeof(T))
        f.fail("has a DATA section of " + std::to_string(h.length) + " bytes; " +
               std::to_string(info.rows) + " x " + std::to_string(info.cols) + " " +
               elementTypeName(info.elementType) + " rows take " +
               std::to_string(elements * sizeof(T)));
    // The two are written as the same number, so a difference means the header and the rows do not
    // belong together.
    if (h.checksum != info.fingerprint)
        f.fail("has rows whose checksum " + hex64(h.checksum) +
               " is not the fingerprint of its header " + hex64(info.fingerprint));

    auto stored = std::make_shared<StoredRows<T>>();
    // Mapped bytes are used directly as T, which works only if memory holds the values as the file
    // does.
    if (mappable != nullptr && storedAsIs<T>) {
        // Counted from the start of the index, which equals the file offset because the path
        // loader begins reading at the file's first byte.
        const uint64_t offset = f.position();
        stored->mapping = std::make_unique<FileMapping>(*mappable, fileSize);
        std::byte* payload = stored->mapping->data() + offset;
        f.verify(h, checksum64(payload, static_cast<size_t>(h.length)), "the section DATA");
        stored->watch = std::make_unique<MappedFileWatch>(
            *mappable, std::span<const std::byte>(payload, static_cast<size_t>(h.length)),
            h.checksum);
        stored->rows = Dataset<T>(reinterpret_cast<T*>(payload), info.rows, info.cols);
        // The mapping did not move the source, so it is advanced past the rows to the next
        // section's header.
        f.skipPayload(h);
        return stored;
    }

    // A stream of unknown length cannot justify the block up front: its bytes are collected as
    // they arrive and copied once they all did.
    ByteBuffer bytes;
    if (!f.source().remaining()) f.readPayload(h, bytes);
    stored->rows = Dataset<T>(info.rows, info.cols);
    auto* block = reinterpret_cast<std::byte*>(stored->rows.vecs[0].data());
    // Empty means the length was known and nothing was collected. A collected payload is never
    // empty here, as DATA is read only for at least one row and one column.
    if (bytes.empty())
        f.readExact(block, static_cast<size_t>(h.length), "the section DATA");
    else
        std::memcpy(block, bytes.data(), bytes.size());
    // The checksum covers the little-endian file bytes, so it has to be taken before the
    // conversion below changes them.
    f.verify(h, checksum64(block, static_cast<size_t>(h.length)), "the section DATA");
    if constexpr (!storedAsIs<T>) {
        T* values = stored->rows.vecs[0].data();
        loadLE(values, block, static_cast<size_t>(elements));
    }
    return stored;
}

// The IDS section: one id per row of the loaded index, -1 for a row that holds no point.
void readIds(FileReader& f, NNIndex& index) {
    ByteReader r = f.readSection("IDS");
    const uint64_t count = r.get<uint64_t>("the number of ids");
    const uint64_t points = static_cast<uint64_t>(std::max(index.size(), 0));
    // Ids go by row, so a table of another length would attach them to the wrong points or leave
    // some without.
    if (count != points)
        r.fail("holds " + std::to_string(count) + " ids for an index of " +
               std::to_string(points) + " rows");
    const int64_t largest = r.get<int64_t>("the largest id ever held");
    std::vector<int64_t> table(r.getCount(count, sizeof(int64_t), "the ids"));
    r.getArray(std::span<int64_t>(table), "the ids");
    r.expectEnd();
    // One bit per row, rounded up to whole words: 100 rows take 2 words, and row 70 is bit 6 of
    // word 1.
    std::vector<uint64_t> removed((table.size() + 63) / 64, 0);
    bool anyRemoved = false;
    for (size_t row = 0; row < table.size(); ++row)
        if (table[row] == RowIds::NONE) {
            removed[row / 64] |= uint64_t{1} << (row % 64);
            anyRemoved = true;
        }
    // The table is assembled in a local object and moved into the index last, so a refused table
    // or maximum leaves the index's ids unchanged. The handler repeats the error with the file and
    // section named.
    try {
        RowIds read;
        read.setTable(std::move(table));
        read.setLargest(largest);
        if (anyRemoved) index.restoreRemoved(removed);
        index.rowIds() = std::move(read);
    } catch (const VORINException& e) {
        r.fail(e.what());
    }
}

template <class T>
LoadedIndex<T> loadFrom(FileReader& f, Dataset<T>* data, const FileHandle* mappable,
                        uint64_t fileSize, bool wholeFile) {
    // The order below follows the file. Type and kind are settled before any rows are read, so an
    // unsuitable file fails early and cheaply.
    f.preamble();
    const IndexFileInfo info = f.readInfo();
    if (info.elementType != elementTypeOf<T>())
        f.fail("holds an index over " + std::string(elementTypeName(info.elementType)) +
               " rows, not " + elementTypeName(elementTypeOf<T>()));
    ensureKindsRegistered();
    const IndexFactory<T>* factory = findIndexFactory<T>(info.kind);
    if (factory == nullptr) f.fail("holds an index of an unknown kind '" + info.kind + "'");

    std::shared_ptr<StoredRows<T>> stored;
    Dataset<T>* rows = data;
    if (data != nullptr) {
        requireSameDataset(*data, info, f.name());
        // The caller's rows were just shown to match, so the file's own copy is passed over.
        if (info.holdsData) f.skipPayload(f.nextHeader("DATA"));
    } else if (info.rows > 0) {
        if (!info.holdsData)
            f.fail("does not hold its rows; load it with the dataset the index was built on");
        stored = readRows<T>(f, info, mappable, fileSize);
        rows = &stored->rows;
    }

    // Over no rows the kind starts empty, of the header's dimension, and its sections bring its
    // points.
    EmptyKindFactory empty = nullptr;
    // rows may be null in this case, so the ordinary factory, which dereferences it, must not be
    // reached; a missing empty factory is therefore an error.
    if (info.rows == 0) {
        const KindRecord* kind = findKind(info.kind);
        if (kind != nullptr) empty = kind->emptyFactory<T>();
        if (empty == nullptr)
            f.fail("holds a " + info.kind + " index over no rows, which that kind cannot be");
    }
    std::unique_ptr<NNIndex> index;
    try {
        index = empty != nullptr ? empty(info.cols, info.params) : (*factory)(*rows, info.params);
    } catch (const MessageError& e) {
        // Names the file and kind, since the refused settings came from the file and not from the
        // caller.
        f.fail("holds settings a " + info.kind + " index refuses: " + e.what());
    }
    // Must precede the ids, as the sections determine how many points the index has.
    index->loadSections(f);
    if (info.holdsIds) readIds(f, *index);
    f.finish(wholeFile);
    // Hands the index a share of the rows and their mapping, so they outlive this function. The
    // rows pointer returned below points into that same storage.
    if (stored) index->adoptStorage(stored);
    return {std::move(index), rows};
}

}  // namespace

const char* elementTypeName(ElementType type) {
    return type == ElementType::UInt8 ? "uint8" : "float32";
}

template <class T>
uint64_t datasetFingerprint(const Dataset<T>& data) {
    requireEqualRows(data);
    // An empty dataset has no row 0 to take a pointer from, so it gets the checksum of zero bytes.
    if (data.rows() == 0) return checksum64(nullptr, 0);
    Checksum64 sum;
    // Rows may arrive in one piece or many, depending on their layout in memory; the digest has to
    // come out the same, and equal to checksum64 over the whole DATA payload.
    forEachRowBytes(data, [&](const std::byte* p, size_t n) { sum.update(p, n); });
    return sum.digest();
}

// The template's body is in this source file, so the element types other files may use are
// instantiated here.
template uint64_t datasetFingerprint(const Dataset<float>&);
template uint64_t datasetFingerprint(const Dataset<uint8_t>&);

void saveIndex(const NNIndex& index, std::ostream& out, bool withData) {
    StreamSink sink(out);
    saveTo(index, sink, withData);
}

void saveIndex(const NNIndex& index, const std::string& path, bool withData) {
    if (path.empty()) throw VORINException("Cannot save the index: the path is empty");
    try {
        // The path is written through replaceFile instead of being opened here, with the sink
        // living just as long as the callback.
        replaceFile(path, [&](FileHandle& file) {
            FdSink sink(file);
            saveTo(index, sink, withData);
        });
    } catch (const IOError& e) {
        // Rebuilt as an IOError with its code, so a caller can still tell the system's reason
        // after the path is added.
        throw IOError("Cannot save the index to " + path + ": " + e.what(), e.code());
    } catch (const MessageError& e) {
        throw VORINException("Cannot save the index to " + path + ": " + e.what());
    }
}

template <class T>
LoadedIndex<T> loadIndex(const std::string& path, Dataset<T>* data, DataLoading loading) {
    // Maps only if the caller asked for it; readRows still falls back to reading when the element
    // type cannot be used as stored.
    FileInput file(path);
    FileReader reader(file);
    LoadedIndex<T> loaded = loadFrom(reader, data,
                                     loading == DataLoading::Map ? &file.handle() : nullptr,
                                     file.size(), true);
    // Mapped rows stay valid after this, since a mapping outlives the descriptor it was made from
    // and the watch holds its own.
    file.close();
    return loaded;
}

template <class T>
LoadedIndex<T> loadIndex(std::istream& in, Dataset<T>* data, const std::string& name) {
    StreamInput source(in, name);
    FileReader reader(source);
    // A stream offers nothing to map, so the rows are read into memory. With wholeFile false,
    // whatever follows the index is left in place.
    return loadFrom(reader, data, nullptr, 0, false);
}

template LoadedIndex<float> loadIndex(const std::string&, Dataset<float>*, DataLoading);
template LoadedIndex<uint8_t> loadIndex(const std::string&, Dataset<uint8_t>*, DataLoading);
template LoadedIndex<float> loadIndex(std::istream&, Dataset<float>*, const std::string&);
template LoadedIndex<uint8_t> loadIndex(std::istream&, Dataset<uint8_t>*, const std::string&);

// Reads the preamble and HEADER and stops, so it is quick even for large files, but damage in
// later sections goes unnoticed.
IndexFileInfo readIndexInfo(const std::string& path) {
    FileInput file(path);
    FileReader reader(file);
    reader.preamble();
    IndexFileInfo info = reader.readInfo();
    file.close();
    return info;
}

IndexFileInfo readIndexInfo(std::istream& in, const std::string& name) {
    StreamInput source(in, name);
    FileReader reader(source);
    reader.preamble();
    // Leaves the stream after the header's payload, so loading the index from it needs a return to
    // the start first.
    return reader.readInfo();
}

}  // namespace vorin
