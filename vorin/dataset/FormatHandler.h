// One matrix file format in a singly linked chain of formats per element type: reading tries the
// formats in chain order, writing picks one by name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vorin/util/Allocator.h"
#include "vorin/util/FileUtils.h"
#include "vorin/util/defines.h"
#include "vorin_export.h"

namespace vorin {

// A matrix as the format handlers pass it around: one allocate2D block, rows after the table.
template <class T>
using Matrix = std::span<std::span<T>>;

// Releases a freshly made matrix unless it is handed on.
template <class T>
class MatrixGuard {
  public:
    explicit MatrixGuard(Matrix<T> m) : matrix_(m) {}
    ~MatrixGuard() { freeArray(matrix_); }
    MatrixGuard(const MatrixGuard&) = delete;
    MatrixGuard& operator=(const MatrixGuard&) = delete;
    Matrix<T> get() const { return matrix_; }
    Matrix<T> release() { return std::exchange(matrix_, {}); }

  private:
    Matrix<T> matrix_;
};

template <class T>
class FormatHandler {
  public:
    // The next format tried on reading; handlers live for the whole process, so it is not owned.
    FormatHandler<T>* nextHandler = nullptr;

    virtual ~FormatHandler() = default;

    virtual std::string name() const = 0;

    // The contents of the file at path, or nothing when it is not in this format. The caller owns
    // the matrix and releases it with freeArray. This is the operation a handler of another format
    // overrides; it is handed the name and reads the file as it likes. By default the file is
    // opened and read through the stream operation below.
    virtual std::optional<Matrix<T>> readValues(const std::string& file) {
        FileInput in(file);
        std::optional<Matrix<T>> m = readValues(in);
        if (m) {
            MatrixGuard<T> guard(*m);
            in.close();
            guard.release();
        }
        return m;
    }

    // The same for an input that is open already, read from its start whatever was read of it
    // before. The library's own handlers read this way, so that the chain opens a file once for
    // all of them and can read bytes held in memory. A handler that leaves it as it is reads
    // files by name only.
    virtual std::optional<Matrix<T>> readValues(InputStream& in) {
        throw ReadsByNameOnly("The format handler \"" + name() +
                              "\" overrides neither readValues operation, so it cannot read " +
                              in.path());
    }

    // Writes the matrix in this format, replacing the file.
    virtual void writeValues(const std::string& file, Matrix<T> matrix) = 0;

    // The first matrix a handler from here on gives, for an input that is open already. Errors of
    // a handler end the walk at once. A handler that reads files by name only is handed the
    // input's path when the input is a file, and passed over for bytes held in memory.
    Matrix<T> read(InputStream& in) {
        for (FormatHandler<T>* h = this; h != nullptr; h = h->nextHandler) {
            std::optional<Matrix<T>> m;
            try {
                m = h->readValues(in);
            } catch (const ReadsByNameOnly&) {
                if (!in.isFile()) continue;
                m = h->readValues(in.path());
            }
            if (m) return *m;
        }
        throw VORINException("Format not recognized for file: " + in.path());
    }

    // The same for the file at path. The file is opened once for all the handlers that read
    // streams, when the walk first reaches one: a handler that reads by name before it may take
    // names that are not regular files at all.
    Matrix<T> read(const std::string& file) {
        OpenedOnFirstRead in(file);
        for (FormatHandler<T>* h = this; h != nullptr; h = h->nextHandler) {
            std::optional<Matrix<T>> m;
            try {
                m = h->readValues(in);
            } catch (const ReadsByNameOnly&) {
                m = h->readValues(file);
            }
            if (m) {
                MatrixGuard<T> guard(*m);
                in.close();
                return guard.release();
            }
        }
        throw VORINException("Format not recognized for file: " + file);
    }

    // Writes with the first handler from here on whose name is exactly the format name.
    void write(const std::string& file, Matrix<T> matrix, const std::string& format) {
        for (FormatHandler<T>* h = this; h != nullptr; h = h->nextHandler) {
            if (h->name() == format) {
                h->writeValues(file, matrix);
                return;
            }
        }
        throw VORINException("No such format: " + format);
    }

  private:
    // A file that is opened when a handler first reads from it, not when the walk starts.
    class OpenedOnFirstRead : public InputStream {
      public:
        explicit OpenedOnFirstRead(std::string path) : path_(std::move(path)) {}
        const std::string& path() const override { return path_; }
        bool isFile() const override { return true; }
        std::optional<uint64_t> length() const override { return file().length(); }
        void close() {
            if (file_) file_->close();
        }

      protected:
        size_t readBytes(void* data, size_t bytes) override { return file().read(data, bytes); }
        uint64_t skipBytes(uint64_t bytes) override { return file().skip(bytes); }
        void rewindBytes() override { file().rewind(); }

      private:
        FileInput& file() const {
            if (!file_) file_.emplace(path_);
            return *file_;
        }
        std::string path_;
        mutable std::optional<FileInput> file_;
    };

    // What the stream operation of a handler that reads by name only throws; the chain turns to
    // the name instead, and only a handler that overrides neither operation lets it out.
    class ReadsByNameOnly : public VORINException {
      public:
        using VORINException::VORINException;
    };
};

// Puts the text and then the binary handler at the front of the float and unsigned byte chains,
// so reading tries binary first. Later calls change nothing.
VORIN_EXPORT void registerFormats();

}  // namespace vorin
