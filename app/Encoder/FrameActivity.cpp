#include "app/Encoder/FrameActivity.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tandemvue {

namespace {

// A step smaller than this between neighbours is noise or a gradient the quantiser smooths.
constexpr int stepFloor = 12;
// What any changed block costs beyond its detail (its prediction and signalling).
constexpr double blockOverhead = 64;
// A shifted copy keeps its row (or column) sums within this much per sample on average: the
// samples that enter and leave at the edges when it also moves a little the other way.
constexpr unsigned sumTolerance = 4;

bool sameRow(const uint8_t* a, const uint8_t* b, int width) {
    return std::memcmp(a, b, size_t(width)) == 0;
}

// Every other row is enough to see text and edges, at half the cost.
double detailOf(const uint8_t* luma, ptrdiff_t stride, int width, int rows) {
    uint64_t sum = 0;
    for (int row = 0; row < rows; row += 2) {
        const uint8_t* p = luma + row * stride;
        int x = 0;
#ifdef __SSE2__
        const __m128i floor = _mm_set1_epi8(char(stepFloor));
        const __m128i zero = _mm_setzero_si128();
        __m128i acc = zero;
        for (; x + 17 <= width; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x + 1));
            const __m128i step = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_subs_epu8(step, floor), zero));
        }
        // The last steps of the row: one more vector ending at its last sample, without the
        // steps already counted.
        if (x + 1 < width && width >= 17) {
            const int start = width - 17;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + start));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + start + 1));
            const __m128i step = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
            const __m128i lanes =
                _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i fresh = _mm_cmpgt_epi8(lanes, _mm_set1_epi8(char(x - start - 1)));
            const __m128i counted = _mm_and_si128(_mm_subs_epu8(step, floor), fresh);
            acc = _mm_add_epi64(acc, _mm_sad_epu8(counted, zero));
            x = width - 1;
        }
        sum += uint64_t(_mm_cvtsi128_si64(acc)) +
               uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
        for (; x + 1 < width; ++x) {
            const int step = std::abs(int(p[x + 1]) - int(p[x]));
            sum += uint64_t(std::max(step - stepFloor, 0));
        }
    }
    return double(sum);
}

// The sums of each of a block's rows and of each of its columns.
void profiles(const uint8_t* luma, ptrdiff_t stride, int cols, int rows, uint16_t* rowSums,
              uint16_t* columnSums) {
#ifdef __SSE2__
    // A whole block: 64 columns of at most 16 rows, 16 bits each are enough.
    if (cols == FrameActivity::blockWidth) {
        const __m128i zero = _mm_setzero_si128();
        __m128i columns[8];
        for (auto& c : columns) {
            c = zero;
        }
        for (int r = 0; r < rows; ++r) {
            const uint8_t* p = luma + r * stride;
            __m128i row = zero;
            for (int k = 0; k < 4; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
                row = _mm_add_epi64(row, _mm_sad_epu8(v, zero));
                columns[2 * k] = _mm_add_epi16(columns[2 * k], _mm_unpacklo_epi8(v, zero));
                columns[2 * k + 1] = _mm_add_epi16(columns[2 * k + 1], _mm_unpackhi_epi8(v, zero));
            }
            rowSums[r] =
                uint16_t(_mm_cvtsi128_si32(row) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(row, row)));
        }
        for (int k = 0; k < 8; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columnSums + 8 * k), columns[k]);
        }
        return;
    }
#endif
    std::fill_n(columnSums, cols, uint16_t(0));
    for (int r = 0; r < rows; ++r) {
        const uint8_t* p = luma + r * stride;
        unsigned sum = 0;
        for (int c = 0; c < cols; ++c) {
            sum += p[c];
            columnSums[c] = uint16_t(columnSums[c] + p[c]);
        }
        rowSums[r] = uint16_t(sum);
    }
}

// Whether `current[from, from + count)` is `before` shifted by at most `reach` places within
// `limit` in all; the nearest shifts are tried first.
bool shiftedCopy(const uint16_t* current, const uint16_t* before, int from, int count, int length,
                 unsigned limit) {
    for (int k = 0; k <= 2 * FrameActivity::reach; ++k) {
        const int shift = (k + 1) / 2 * (k % 2 != 0 ? 1 : -1);
        if (from + shift < 0 || from + shift + count > length) {
            continue;
        }
        unsigned cost = 0;
        for (int i = 0; i < count && cost <= limit; ++i) {
            cost += unsigned(std::abs(int(current[from + i]) - int(before[from + shift + i])));
        }
        if (cost <= limit) {
            return true;
        }
    }
    return false;
}

} // namespace

FrameActivity::Measure FrameActivity::measure(const Plane& picture, const Plane* previous) {
    const int width = std::max(picture.width, 0);
    const int height = std::max(picture.height, 0);
    const int columns = (width + blockWidth - 1) / blockWidth;
    const int bands = (height + blockHeight - 1) / blockHeight;
    const bool fresh = width != width_ || height != height_ || !previous || !previous->data ||
                       previous->width != width || previous->height != height;
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        detail_.assign(size_t(columns) * size_t(bands), 0);
        total_ = 0;
        rowSums_.assign(size_t(columns) * size_t(height), 0);
        columnSums_.assign(size_t(bands) * size_t(width), 0);
    }
    nextRows_ = rowSums_;
    nextColumns_ = columnSums_;
    Measure measure;
    size_t changedBlocks = 0;
    for (int band = 0; band < bands; ++band) {
        const int y = band * blockHeight;
        const int rows = std::min(blockHeight, height - y);
        const uint8_t* source = picture.data + y * picture.stride;
        const uint8_t* before = fresh ? nullptr : previous->data + y * previous->stride;
        // Most rows of a desktop do not change at all: one pass over the band decides.
        bool bandSame = !fresh;
        for (int r = 0; bandSame && r < rows; ++r) {
            bandSame = sameRow(source + r * picture.stride, before + r * previous->stride, width);
        }
        if (bandSame) {
            continue;
        }
        for (int column = 0; column < columns; ++column) {
            const int x = column * blockWidth;
            const int cols = std::min(blockWidth, width - x);
            bool same = !fresh;
            for (int r = 0; same && r < rows; ++r) {
                same = sameRow(source + r * picture.stride + x, before + r * previous->stride + x,
                               cols);
            }
            if (same) {
                continue;
            }
            double& detail = detail_[size_t(band) * size_t(columns) + size_t(column)];
            total_ -= detail;
            detail = detailOf(source + x, picture.stride, cols, rows) + blockOverhead;
            total_ += detail;
            measure.changed += detail;
            ++changedBlocks;

            uint16_t* rowSums = nextRows_.data() + size_t(column) * size_t(height);
            uint16_t* columnSums = nextColumns_.data() + size_t(band) * size_t(width);
            profiles(source + x, picture.stride, cols, rows, rowSums + y, columnSums + x);
            const unsigned limit = sumTolerance * unsigned(cols) * unsigned(rows);
            if (fresh ||
                (!shiftedCopy(rowSums, rowSums_.data() + size_t(column) * size_t(height), y, rows,
                              height, limit) &&
                 !shiftedCopy(columnSums, columnSums_.data() + size_t(band) * size_t(width), x,
                              cols, width, limit))) {
                measure.unpredicted += detail;
            }
        }
    }
    rowSums_.swap(nextRows_);
    columnSums_.swap(nextColumns_);
    total_ = std::max(total_, 0.0);
    measure.total = total_;
    measure.changedShare = double(changedBlocks) / double(std::max(columns * bands, 1));
    return measure;
}

} // namespace tandemvue
