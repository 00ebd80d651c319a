/*
 * Holds the head of the format chain for float, uint8_t and int, and links the built-in handlers
 * into the first two; registerFormats leaves the int chain as it is.
 */
#include "vorin/dataset/FormatHandler.h"

#include "vorin/dataset/BinaryFormatHandler.h"
#include "vorin/dataset/DatFormatHandler.h"
#include "vorin/dataset/Dataset.h"

namespace vorin {

template <>
FormatHandler<float>* Dataset<float>::handler = nullptr;
template <>
FormatHandler<uint8_t>* Dataset<uint8_t>::handler = nullptr;
template <>
FormatHandler<int>* Dataset<int>::handler = nullptr;

namespace {

template <class T>
void registerChain() {
    // Static, because the chain keeps these addresses and walks them through nextHandler long
    // after this function returns.
    static DatFormatHandler<T> text;
    static BinaryFormatHandler<T> binary;
    Dataset<T>::addFormat(&text);
    Dataset<T>::addFormat(&binary);
}

}  // namespace

void registerFormats() {
    static bool done = false;
    if (done) return;
    done = true;
    registerChain<float>();
    registerChain<uint8_t>();
}

template class DatFormatHandler<float>;
template class DatFormatHandler<uint8_t>;
// Dataset::readMatches uses this one directly, without a chain.
template class DatFormatHandler<int>;
template class BinaryFormatHandler<float>;
template class BinaryFormatHandler<uint8_t>;

}  // namespace vorin
