// The words in which an index kind writes and reads its part of an index file: named sections of
// encoded values. The file around them (vorin/nn/IndexFile.cpp) frames each section with its
// name, length and checksum and implements both classes; a kind sees nothing else of the file.
#pragma once

#include <string_view>

#include "vorin/util/BinaryStream.h"

namespace vorin {

// Where an index writes the sections that describe it. Names are at most 8 ASCII characters.
class SectionWriter {
  public:
    virtual ~SectionWriter() = default;
    virtual void writeSection(std::string_view name, ByteWriter payload) = 0;
};

// Hands an index its sections back in the order it wrote them. The payload is verified against
// its checksum before it is handed out and stays valid until the next call. A kind checks what it
// reads against its own settings, and sizes nothing from a count before ByteReader::getCount has
// checked the count against the bytes that back it.
class SectionReader {
  public:
    virtual ~SectionReader() = default;
    // The next section, which must have the given name.
    virtual ByteReader readSection(std::string_view name) = 0;
};

}  // namespace vorin
