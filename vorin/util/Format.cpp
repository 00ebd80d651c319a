#include "vorin/util/Format.h"

#include <charconv>
#include <cmath>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Digits beyond these come out as '0': the extended-precision value holds no more that are sure.
constexpr int FIXED_DIGITS = 18;
constexpr int EXPONENT_DIGITS = 18;  // the leading digit and 17 after the point

long double pow10(int n) {
    return std::pow(10.0L, static_cast<long double>(n));
}

// x * 10^n in two steps, so that neither factor overflows for extreme long double values.
long double scale(long double x, int n) {
    const int half = n / 2;
    return x * pow10(half) * pow10(n - half);
}

// Appends `count` digits of x, taking the integer part and carrying the rest times ten.
void appendDigits(std::string& out, long double& x, int count, int& produced, int limit) {
    for (int i = 0; i < count; ++i, ++produced) {
        if (produced >= limit) {
            out += '0';
            continue;
        }
        int digit = static_cast<int>(x);
        if (digit < 0) digit = 0;
        if (digit > 9) digit = 9;
        out += static_cast<char>('0' + digit);
        x = (x - digit) * 10;
    }
}

}  // namespace

void appendFloat(std::string& out, long double x, int decimals, int threshold) {
    const int D = decimals < 0 ? 0 : decimals;
    if (std::isnan(x)) {
        out += std::signbit(x) ? "-nan" : "nan";
        return;
    }
    if (std::isinf(x)) {
        out += std::signbit(x) ? "-inf" : "inf";
        return;
    }
    if (x < 0) {
        out += '-';
        x = -x;
    }

    int d = 0;
    if (x > 0) {
        const int f = static_cast<int>(std::trunc(std::log10(x)));
        x += 0.5L / pow10(f < 0 ? D - f : D);
        d = static_cast<int>(std::trunc(std::log10(x)));
        x = scale(x, -d);
        // log10 may land a hair off an integer; keep the scaled value in the range the digit
        // loop expects: [1, 10) for d > 0, below 10 for d = 0, [0.1, 1) for d < 0.
        if (d >= 0 ? x >= 10 : x >= 1) {
            x /= 10;
            ++d;
        } else if ((d > 0 && x < 1) || (d <= 0 && x < 0.1L)) {
            x *= 10;
            --d;
        }
    }

    int produced = 0;
    if (std::abs(d) < threshold) {
        if (d >= 0) {
            appendDigits(out, x, d + 1, produced, FIXED_DIGITS);
            out += '.';
            appendDigits(out, x, D, produced, FIXED_DIGITS);
        } else {
            const int zeros = std::min(D, -(d + 1));
            out += "0.";
            out.append(static_cast<size_t>(zeros), '0');
            appendDigits(out, x, D - zeros, produced, FIXED_DIGITS);
        }
        return;
    }

    appendDigits(out, x, 1, produced, EXPONENT_DIGITS);
    out += '.';
    appendDigits(out, x, D, produced, EXPONENT_DIGITS);
    if (d != 0) {
        out += 'e';
        out += d < 0 ? '-' : '+';
        const int e = std::abs(d);
        if (e < 10) out += '0';
        detail::appendSigned(out, e);
    }
}

std::string formatFloat(long double x, int decimals, int threshold) {
    std::string out;
    appendFloat(out, x, decimals, threshold);
    return out;
}

namespace detail {

void appendSigned(std::string& out, long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendUnsigned(std::string& out, unsigned long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendText(std::string& out, const char* text) {
    out += text ? text : "(null)";
}

// A format is one letter and optional digits: the digits give the decimals (2 when absent),
// "e"/"E" asks for exponent form always, any other letter keeps the threshold at 10.
void appendFloating(std::string& out, long double v, const FormatOptions& options) {
    int decimals = 2;
    int threshold = 10;
    std::string_view f = options.format;
    if (!f.empty() && !(f[0] >= '0' && f[0] <= '9')) {
        if (f[0] == 'e' || f[0] == 'E') threshold = 0;
        f.remove_prefix(1);
    }
    if (!f.empty() && f[0] >= '0' && f[0] <= '9') {
        decimals = 0;
        for (size_t i = 0; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
            if (decimals < static_cast<int>(FORMAT_BUFFER_SIZE))
                decimals = decimals * 10 + (f[i] - '0');
        }
    }
    appendFloat(out, v, decimals, threshold);
}

namespace {

[[noreturn]] void bufferFull() {
    throw VORINException("Layout.vprint :: output buffer is full");
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a decimal number, saturating far above any meaningful width or index.
size_t readNumber(std::string_view t, size_t& i) {
    size_t n = 0;
    while (i < t.size() && isDigit(t[i])) {
        if (n < 1000000) n = n * 10 + static_cast<size_t>(t[i] - '0');
        ++i;
    }
    return n;
}

}  // namespace

std::string vformat(std::string_view tmpl, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(FORMAT_BUFFER_SIZE);
    size_t next = 0;  // argument of a placeholder without index: the one after the previous
    size_t i = 0;
    while (i < tmpl.size()) {
        const size_t brace = tmpl.find('{', i);
        const size_t literalEnd = brace == std::string_view::npos ? tmpl.size() : brace;
        if (out.size() + (literalEnd - i) > FORMAT_BUFFER_SIZE) bufferFull();
        out.append(tmpl.substr(i, literalEnd - i));
        if (brace == std::string_view::npos) break;
        i = brace + 1;

        if (i < tmpl.size() && tmpl[i] == '{') {
            out += '{';
            ++i;
        } else {
            bool hasIndex = i < tmpl.size() && isDigit(tmpl[i]);
            const size_t index = hasIndex ? readNumber(tmpl, i) : next;
            size_t width = 0;
            bool left = false;
            if (i < tmpl.size() && tmpl[i] == ',') {
                ++i;
                if (i < tmpl.size() && tmpl[i] == '-') {
                    left = true;
                    ++i;
                }
                width = readNumber(tmpl, i);
            }
            FormatOptions options;
            if (i < tmpl.size() && tmpl[i] == ':') {
                const size_t start = ++i;
                while (i < tmpl.size() && tmpl[i] != '}' && tmpl[i] != '{') ++i;
                options.format = tmpl.substr(start, i - start);
            }
            if (i >= tmpl.size() || tmpl[i] != '}') {
                out += "{missing or misplaced '}'}";
                // Skip the rest of the broken placeholder when it does close later on.
                const size_t close = tmpl.find('}', i);
                const size_t open = tmpl.find('{', i);
                if (close != std::string_view::npos && close < open) i = close + 1;
            } else {
                ++i;
                next = index + 1;
                if (index >= args.size()) {
                    out += "{invalid index}";
                } else {
                    const size_t start = out.size();
                    args[index].render(out, args[index].value, options);
                    const size_t len = out.size() - start;
                    if (len < width) {
                        if (start + width > FORMAT_BUFFER_SIZE) bufferFull();
                        if (left) {
                            out.append(width - len, ' ');
                        } else {
                            out.insert(start, width - len, ' ');
                        }
                    }
                }
            }
        }
        if (out.size() > FORMAT_BUFFER_SIZE) bufferFull();
    }
    if (out.size() > FORMAT_BUFFER_SIZE) bufferFull();
    return out;
}

}  // namespace detail

}  // namespace vorin
