/*
 * Computes squared distances between queries and rows whose values are whole numbers from 0 to
 * 255, held as floats or bytes. For many queries, packRows interleaves up to sixteen rows into a
 * tile with one correction term per row, packQuery shifts a query into signed bytes and returns
 * its norm, and tileDistances or tileSums combines the two. The row functions compare a query with
 * unpacked rows directly. Each of these except packQuery goes through a table of kernels chosen by
 * the current SIMD level, and callers ask available() before taking the tile path.
 */
#include "vorin/algo/ByteScan.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "vorin/util/SimdLevel.h"

#ifdef VORIN_SIMD_X86
#include <immintrin.h>
#endif

namespace vorin::bytescan {

namespace {

// |q|^2 + |r|^2 - 2 q.r with q.r = (q - 128).r + 128 sum(r) stays below 2^31 up to this length.
constexpr size_t kMaxCols = 16000;

// One level's kernels: the tile kernel and the row kernels for a single query. packRows and the
// row kernels take the values as floats or as bytes.
struct Kernels {
    // available() passes this on, so with the portable set callers are told not to use tiles
    // although the functions still work.
    bool fast;  // the tile kernel itself rather than its portable stand-in
    void (*packFloats)(std::span<const std::span<float>>, size_t, uint8_t*, int32_t*);
    void (*packBytes)(std::span<const std::span<uint8_t>>, size_t, uint8_t*, int32_t*);
    // The unnamed arguments are, in order, the tile, row terms, packed queries, query norms, query
    // count, groups, one bound per query, the distances and one bit mask per query.
    void (*tileDistances)(const uint8_t*, const int32_t*, const int8_t*, const int32_t*, size_t,
                          size_t, const float*, float*, uint32_t*);
    void (*tileSums)(const uint8_t*, const int32_t*, const int8_t*, const int32_t*, size_t, size_t,
                     int32_t*);
    float (*rowFloats)(const float*, const float*, size_t);
    float (*rowBytes)(const float*, const uint8_t*, size_t);
    void (*rowsFloats)(const float*, std::span<const std::span<float>>, size_t, float*);
    void (*rowsBytes)(const float*, std::span<const std::span<uint8_t>>, size_t, float*);
};

// The cast drops any fraction, so 3.9 would count as 3: values have to be whole already for the
// distances to be exact.
template <class T>
int32_t wholeValue(T v) {
    return static_cast<int32_t>(v);
}

template <class T>
void portablePackRows(std::span<const std::span<T>> rows, size_t cols, uint8_t* tile,
                      int32_t* terms) {
    const size_t g = groups(cols);
    // Clearing the whole tile first gives zeros to the padding of the last group and to the places
    // of absent rows.
    std::memset(tile, 0, 64 * g);
    for (size_t r = 0; r < kTileRows; ++r) {
        // An absent row has zero bytes and a zero term, so its distance comes out as the query's
        // norm and its bit in below may be set. The caller has to ignore the places from
        // rows.size() on.
        if (r >= rows.size()) {
            terms[r] = 0;
            continue;
        }
        const T* row = rows[r].data();
        int32_t norm = 0, sum = 0;
        for (size_t c = 0; c < cols; ++c) {
            const int32_t v = wholeValue(row[c]);
            norm += v * v;
            sum += v;
            // A group of four columns fills 64 bytes, four for each row. Column 5 of row 2 lands
            // at 64 * 1 + 4 * 2 + 1 = 73.
            tile[64 * (c / 4) + 4 * r + c % 4] = static_cast<uint8_t>(v);
        }
        // This is the part of the distance that depends on the row alone. The 256 * sum makes up
        // for the 128 that packQuery takes off each query value.
        terms[r] = norm - 256 * sum;
    }
}

// The sum of one packed query against one row of the tile, as the kernel forms it.
int32_t portableTileSum(const uint8_t* tile, const int32_t* rowTerms, const int8_t* query,
                        int32_t queryNorm, size_t stride, size_t r) {
    int32_t dot = 0;
    for (size_t c = 0; c < stride; ++c)
        dot += int32_t(query[c]) * tile[64 * (c / 4) + 4 * r + c % 4];
    // With one column, q = 130 and r = 3, the norm is 16900, the term 9 - 768 = -759 and the
    // product 2 * 3 = 6. The result is 16900 - 759 - 12 = 16129, which is 127 squared.
    return queryNorm + rowTerms[r] - 2 * dot;
}

// Only reached when a caller skipped available(); the same sums, one value at a time.
void portableTileDistances(const uint8_t* tile, const int32_t* rowTerms, const int8_t* queries,
                           const int32_t* queryNorms, size_t count, size_t groups,
                           const float* bounds, float* dists, uint32_t* below) {
    const size_t stride = 4 * groups;
    for (size_t q = 0; q < count; ++q) {
        below[q] = 0;
        for (size_t r = 0; r < kTileRows; ++r) {
            // The bound is compared with the distance after rounding to float, as in the vector
            // kernel, so both set the same bits. A distance equal to the bound leaves its bit
            // clear.
            const float d = static_cast<float>(
                portableTileSum(tile, rowTerms, queries + q * stride, queryNorms[q], stride, r));
            dists[q * kTileRows + r] = d;
            if (d < bounds[q]) below[q] |= 1u << r;
        }
    }
}

void portableTileSums(const uint8_t* tile, const int32_t* rowTerms, const int8_t* queries,
                      const int32_t* queryNorms, size_t count, size_t groups, int32_t* sums) {
    const size_t stride = 4 * groups;
    for (size_t q = 0; q < count; ++q)
        for (size_t r = 0; r < kTileRows; ++r)
            sums[q * kTileRows + r] =
                portableTileSum(tile, rowTerms, queries + q * stride, queryNorms[q], stride, r);
}

template <class T>
float portableRowDistance(const float* query, const T* row, size_t cols) {
    // The sum is kept in 64 bits and rounded once at the end, so the length limit of the tiles
    // does not apply here.
    int64_t s = 0;
    for (size_t c = 0; c < cols; ++c) {
        const int64_t d = static_cast<int64_t>(query[c]) - static_cast<int64_t>(row[c]);
        s += d * d;
    }
    return static_cast<float>(s);
}

template <class T>
void portableRowDistances(const float* query, std::span<const std::span<T>> rows, size_t cols,
                          float* out) {
    for (size_t i = 0; i < rows.size(); ++i)
        out[i] = portableRowDistance(query, rows[i].data(), cols);
}

// The entries are matched to the members of Kernels by position, so a new member needs its place
// in both sets.
constexpr Kernels portable{false,
                           &portablePackRows<float>,
                           &portablePackRows<uint8_t>,
                           &portableTileDistances,
                           &portableTileSums,
                           &portableRowDistance<float>,
                           &portableRowDistance<uint8_t>,
                           &portableRowDistances<float>,
                           &portableRowDistances<uint8_t>};

#ifdef VORIN_SIMD_X86

// GCC 12 reports the deliberately undefined pass-through operand inside its own AVX-512 intrinsic
// headers as used uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Queries handled together: each tile load feeds this many multiply-adds.
constexpr size_t kQueriesPerStep = 8;

// With Exact, the sums are stored as integers (sums) and bounds, dists and below are unused.
template <size_t Q, bool Exact = false>
VORIN_TARGET_VNNI void tileStep(const uint8_t* tile, __m512i rowTerms, const int8_t* queries,
                                size_t stride, const int32_t* queryNorms, size_t groups,
                                const float* bounds, float* dists, uint32_t* below, int32_t* sums) {
    // There is one accumulator per query, with a 32-bit lane for each of the sixteen rows.
    __m512i acc[Q];
    for (size_t j = 0; j < Q; ++j) acc[j] = _mm512_setzero_si512();
    for (size_t g = 0; g < groups; ++g) {
        // This is an aligned load, so the tile must start on a 64-byte boundary.
        const __m512i rows = _mm512_load_si512(tile + 64 * g);
        for (size_t j = 0; j < Q; ++j) {
            int32_t four;
            // Four query bytes are repeated across all sixteen lanes, so each lane multiplies them
            // with the four bytes of its own row. The memcpy reads them as one integer without
            // needing alignment.
            std::memcpy(&four, queries + j * stride + 4 * g, sizeof four);
            // The instruction multiplies unsigned bytes by signed ones, which is why rows stay at
            // 0 to 255 while queries are shifted to -128 to 127.
            acc[j] = _mm512_dpbusd_epi32(acc[j], rows, _mm512_set1_epi32(four));
        }
    }
    for (size_t j = 0; j < Q; ++j) {
        // |q|^2 + (|r|^2 - 256 sum(r)) - 2 (q - 128).r
        const __m512i d =
            _mm512_sub_epi32(_mm512_add_epi32(_mm512_set1_epi32(queryNorms[j]), rowTerms),
                             _mm512_add_epi32(acc[j], acc[j]));
        // The choice is made at compile time, so the null pointers that vnniTileSums passes for
        // bounds, dists and below are never touched.
        if constexpr (Exact) {
            _mm512_storeu_si512(sums + j * kTileRows, d);
        } else {
            const __m512 f = _mm512_cvtepi32_ps(d);
            _mm512_storeu_ps(dists + j * kTileRows, f);
            below[j] = _mm512_cmp_ps_mask(f, _mm512_set1_ps(bounds[j]), _CMP_LT_OQ);
        }
    }
}

VORIN_TARGET_VNNI void vnniTileDistances(const uint8_t* tile, const int32_t* rowTerms,
                                         const int8_t* queries, const int32_t* queryNorms,
                                         size_t count, size_t groups, const float* bounds,
                                         float* dists, uint32_t* below) {
    const __m512i terms = _mm512_loadu_si512(rowTerms);
    const size_t stride = 4 * groups;
    size_t q = 0;
    // A count of 19 runs as two steps of eight queries and then three single ones. Each query
    // writes its own places, so the split does not change the result.
    for (; q + kQueriesPerStep <= count; q += kQueriesPerStep)
        tileStep<kQueriesPerStep>(tile, terms, queries + q * stride, stride, queryNorms + q, groups,
                                  bounds + q, dists + q * kTileRows, below + q, nullptr);
    for (; q < count; ++q)
        tileStep<1>(tile, terms, queries + q * stride, stride, queryNorms + q, groups, bounds + q,
                    dists + q * kTileRows, below + q, nullptr);
}

VORIN_TARGET_VNNI void vnniTileSums(const uint8_t* tile, const int32_t* rowTerms,
                                    const int8_t* queries, const int32_t* queryNorms, size_t count,
                                    size_t groups, int32_t* sums) {
    const __m512i terms = _mm512_loadu_si512(rowTerms);
    const size_t stride = 4 * groups;
    size_t q = 0;
    for (; q + kQueriesPerStep <= count; q += kQueriesPerStep)
        tileStep<kQueriesPerStep, true>(tile, terms, queries + q * stride, stride, queryNorms + q,
                                        groups, nullptr, nullptr, nullptr, sums + q * kTileRows);
    for (; q < count; ++q)
        tileStep<1, true>(tile, terms, queries + q * stride, stride, queryNorms + q, groups,
                          nullptr, nullptr, nullptr, sums + q * kTileRows);
}

// Sixteen values of a row from position c (fewer at the end, the rest zero) as 32-bit integers.
VORIN_TARGET_VNNI inline __m512i load16(const float* row, size_t c, __mmask16 m) {
    // Lanes outside the mask are not read from memory and become zero, so the end of a row can be
    // loaded without running past it. The conversion truncates as wholeValue does.
    return _mm512_cvttps_epi32(_mm512_maskz_loadu_ps(m, row + c));
}

VORIN_TARGET_VNNI inline __m512i load16(const uint8_t* row, size_t c, __mmask16 m) {
    return _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, row + c));
}

// Converts each row to bytes sixteen values at a time into line (4 * groups bytes), then moves
// the row's four-byte groups into the tile's column r.
template <class T>
VORIN_TARGET_VNNI void vnniPackRows(std::span<const std::span<T>> rows, size_t cols, uint8_t* tile,
                                    int32_t* terms, uint8_t* line) {
    const size_t g = (cols + 3) / 4;
    for (size_t r = 0; r < kTileRows; ++r) {
        if (r >= rows.size()) {
            // The rows are interleaved, so an absent row is cleared four bytes at a time, once in
            // each group.
            for (size_t k = 0; k < g; ++k) std::memset(tile + 64 * k + 4 * r, 0, 4);
            terms[r] = 0;
            continue;
        }
        const T* row = rows[r].data();
        __m512i norm = _mm512_setzero_si512(), sum = _mm512_setzero_si512();
        for (size_t c = 0; c < 4 * g; c += 16) {
            const size_t left = c < cols ? cols - c : 0;
            // With 18 columns the second pass has 2 values left and the mask is (1 << 2) - 1 = 3.
            // The other lanes load as zero, which also supplies the zero padding of the last
            // group.
            const __mmask16 m = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
            const __m512i v = load16(row, c, m);
            norm = _mm512_add_epi32(norm, _mm512_mullo_epi32(v, v));
            sum = _mm512_add_epi32(sum, v);
            // This always writes sixteen bytes. With 18 columns the second store ends at byte 32
            // although the groups end at 20, which is why line needs room to spare.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(line + c), _mm512_cvtepi32_epi8(v));
        }
        for (size_t k = 0; k < g; ++k) std::memcpy(tile + 64 * k + 4 * r, line + 4 * k, 4);
        terms[r] = _mm512_reduce_add_epi32(norm) - 256 * _mm512_reduce_add_epi32(sum);
    }
}

VORIN_TARGET_VNNI inline __m512 loadFloats(const float* row, size_t c, __mmask16 m) {
    return _mm512_maskz_loadu_ps(m, row + c);
}

VORIN_TARGET_VNNI inline __m512 loadFloats(const uint8_t* row, size_t c, __mmask16 m) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, row + c)));
}

// Each lane sums at most cols / 16 squares of at most 255^2, exactly in single precision while
// below 2^24 (cols up to 4128); the lanes are then added as integers.
template <class T>
VORIN_TARGET_VNNI float vnniRowDistance(const float* query, const T* row, size_t cols) {
    // Two accumulators let successive multiply-adds overlap without waiting for each other's
    // result.
    __m512 s0 = _mm512_setzero_ps(), s1 = s0;
    size_t c = 0;
    for (; c + 32 <= cols; c += 32) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(query + c), loadFloats(row, c, 0xFFFF));
        const __m512 d1 =
            _mm512_sub_ps(_mm512_loadu_ps(query + c + 16), loadFloats(row, c + 16, 0xFFFF));
        s0 = _mm512_fmadd_ps(d0, d0, s0);
        s1 = _mm512_fmadd_ps(d1, d1, s1);
    }
    // Up to 31 values remain, taken in one or two masked steps: 50 columns run as 32, then 16,
    // then 2.
    for (; c < cols; c += 16) {
        const size_t left = cols - c;
        const __mmask16 m = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
        const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, query + c), loadFloats(row, c, m));
        s0 = _mm512_fmadd_ps(d, d, s0);
    }
    // The lanes hold whole numbers, so turning them into integers loses nothing, and a total above
    // 2^24 is rounded just once, in the final cast.
    const __m512i total = _mm512_add_epi32(_mm512_cvtps_epi32(s0), _mm512_cvtps_epi32(s1));
    return static_cast<float>(_mm512_reduce_add_epi32(total));
}

template <class T>
VORIN_TARGET_VNNI void vnniRowDistances(const float* query, std::span<const std::span<T>> rows,
                                        size_t cols, float* out) {
    for (size_t i = 0; i < rows.size(); ++i) out[i] = vnniRowDistance(query, rows[i].data(), cols);
}

// Stores of sixteen bytes may run up to 15 bytes past the groups.
template <class T>
void vnniPack(std::span<const std::span<T>> rows, size_t cols, uint8_t* tile, int32_t* terms) {
    // Each thread keeps its own buffer, so packing needs no lock. It grows to the longest row seen
    // and is then reused without allocating.
    thread_local std::vector<uint8_t> line;
    const size_t g = groups(cols);
    if (line.size() < 4 * g + 16) line.resize(4 * g + 16);
    vnniPackRows(rows, cols, tile, terms, line.data());
}

constexpr Kernels vnni{true,
                       &vnniPack<float>,
                       &vnniPack<uint8_t>,
                       &vnniTileDistances,
                       &vnniTileSums,
                       &vnniRowDistance<float>,
                       &vnniRowDistance<uint8_t>,
                       &vnniRowDistances<float>,
                       &vnniRowDistances<uint8_t>};

constexpr auto table = simdTable<Kernels>({
    {SimdLevel::portable, portable},
    {SimdLevel::avx512vnni, vnni},
});

#else

// No fast set is listed in this build, so available() is false for every length.
constexpr auto table = simdTable<Kernels>({{SimdLevel::portable, portable}});

#endif

// The level is looked up on each call. Both sets share one tile layout and the same row terms, so
// a tile packed by one can be read by the other.
inline const Kernels& active() {
    return table[simdIndex(simdLevel())];
}

}  // namespace

// Only the kernel and the length are checked. That the values are whole and lie between 0 and 255
// is for the caller to ensure.
bool available(size_t cols) {
    return active().fast && cols <= kMaxCols;
}

// The tile needs 64 * groups(cols) bytes and terms needs kTileRows entries, which are all written
// even for fewer rows. Rows beyond kTileRows are ignored.
template <class T>
void packRows(std::span<const std::span<T>> rows, size_t cols, uint8_t* tile, int32_t* terms) {
    if constexpr (std::is_same_v<T, float>)
        active().packFloats(rows, cols, tile, terms);
    else
        active().packBytes(rows, cols, tile, terms);
}

// The template's body is in this source file, so other files can link against these two element
// types and no others.
template void packRows<float>(std::span<const std::span<float>>, size_t, uint8_t*, int32_t*);
template void packRows<uint8_t>(std::span<const std::span<uint8_t>>, size_t, uint8_t*, int32_t*);

// Writes 4 * groups(cols) bytes to out, with 0 stored as -128 and 255 as 127. The returned norm is
// that of the unshifted values, as the distance formula needs.
template <class T>
int32_t packQuery(const T* query, size_t cols, int8_t* out) {
    int32_t norm = 0;
    const size_t padded = 4 * groups(cols);
    for (size_t c = 0; c < cols; ++c) {
        const int32_t v = static_cast<int32_t>(query[c]);
        norm += v * v;
        out[c] = static_cast<int8_t>(v - 128);
    }
    // The rows are zero there too, so the padding adds nothing whatever it holds.
    std::fill(out + cols, out + padded, int8_t{0});
    return norm;
}

template int32_t packQuery<float>(const float*, size_t, int8_t*);
template int32_t packQuery<uint8_t>(const uint8_t*, size_t, int8_t*);

// Queries lie 4 * groups bytes apart, and query q gets the kTileRows distances from dists + q *
// kTileRows on. Bit r of below[q] is set when row r is strictly nearer than bounds[q].
void tileDistances(const uint8_t* tile, const int32_t* rowTerms, const int8_t* queries,
                   const int32_t* queryNorms, size_t count, size_t groups, const float* bounds,
                   float* dists, uint32_t* below) {
    active().tileDistances(tile, rowTerms, queries, queryNorms, count, groups, bounds, dists,
                           below);
}

// Integers keep sums apart that a float would merge above 2^24, such as 16777216 and 16777217.
void tileSums(const uint8_t* tile, const int32_t* rowTerms, const int8_t* queries,
              const int32_t* queryNorms, size_t count, size_t groups, int32_t* sums) {
    active().tileSums(tile, rowTerms, queries, queryNorms, count, groups, sums);
}

float rowDistance(const float* query, const float* row, size_t cols) {
    return active().rowFloats(query, row, cols);
}

float rowDistance(const float* query, const uint8_t* row, size_t cols) {
    return active().rowBytes(query, row, cols);
}

// Takes any number of rows and writes one distance for each, in order; for no rows out is left
// alone.
template <class T>
void rowDistances(const float* query, std::span<const std::span<T>> rows, size_t cols, float* out) {
    if constexpr (std::is_same_v<T, float>)
        active().rowsFloats(query, rows, cols, out);
    else
        active().rowsBytes(query, rows, cols, out);
}

template void rowDistances<float>(const float*, std::span<const std::span<float>>, size_t, float*);
template void rowDistances<uint8_t>(const float*, std::span<const std::span<uint8_t>>, size_t,
                                    float*);

}  // namespace vorin::bytescan
