#include "log/LogText.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kiv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for a UTF-16 unit the outputs cannot write as it is; surrogates are told apart by the caller.
inline bool special(ushort c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c < 0xE000);
}

// A high surrogate at p that a low one follows: one character beyond the BMP.
inline bool pairAt(const ushort* p, const ushort* end)
{
    return QChar::isHighSurrogate(*p) && p + 1 < end && QChar::isLowSurrogate(p[1]);
}

// What a unit that special() takes, and that starts no surrogate pair, is written as (ASCII, at
// most 6 bytes into text); 0 for a tab, which is written as it is.
int escapeOf(ushort c, char* text)
{
    const auto hex = [text](char prefix, ushort value, int digits) {
        text[0] = '\\';
        text[1] = prefix;
        for (int i = 0; i < digits; ++i)
            text[2 + i] = kHex[(value >> (4 * (digits - 1 - i))) & 0xF];
        return 2 + digits;
    };
    if (c == LogText::lineBreakCode) {
        const QLatin1String indent = LogText::continuationIndent();
        text[0] = '\n';
        std::memcpy(text + 1, indent.data(), size_t(indent.size()));
        return 1 + indent.size();
    }
    if (c == '\t')
        return 0;
    if (c == '\n' || c == '\r') {
        text[0] = '\\';
        text[1] = c == '\n' ? 'n' : 'r';
        return 2;
    }
    if (c < 0x80)
        return hex('x', c, 2);
    if (c >= 0xDC80 && c <= 0xDCFF)
        return hex('x', ushort(c - 0xDC00), 2);
    return hex('u', c, 4);
}

#ifdef __SSE2__
// Non-zero in every lane whose unit is not plain ASCII: above 0x7F, below 0x20 or DEL.
inline __m128i notPlainAscii(__m128i c)
{
    const __m128i beyond = _mm_and_si128(c, _mm_set1_epi16(short(0xFF80)));
    const __m128i control = _mm_subs_epu16(_mm_set1_epi16(0x20), c);
    return _mm_or_si128(beyond, _mm_or_si128(control, _mm_cmpeq_epi16(c, _mm_set1_epi16(0x7F))));
}
#endif

} // namespace

QString LogText::joinLines(const QStringList& lines)
{
    return lines.join(lineBreak());
}

QString LogText::keepLines(const QString& text)
{
    QString result = text;
    result.replace(QLatin1String("\r\n"), QString(lineBreak()));
    result.replace(QLatin1Char('\n'), lineBreak());
    return result;
}

void LogText::appendUtf8(QByteArray& out, const QString& text)
{
    const ushort* p = text.utf16();
    const ushort* const end = p + text.size();
    // Three bytes a unit hold any text without escapes; an escape makes room for itself. One
    // pass does the scan and the encoding.
    const int start = out.size();
    int capacity = start + 3 * text.size();
    out.resize(capacity);
    char* base = out.data();
    char* dest = base + start;
    while (p < end) {
#ifdef __SSE2__
        // Plain ASCII, the common text, sixteen units to sixteen bytes at once. The packed bytes
        // are stored whole: past the first unit that is not plain ASCII they are written over
        // later, and there is room, three bytes a unit.
        while (end - p >= 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), _mm_packus_epi16(a, b));
            const unsigned plain = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(notPlainAscii(a), _mm_setzero_si128())))
                                   | unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(notPlainAscii(b), _mm_setzero_si128())))
                                         << 16;
            if (plain != 0xFFFFFFFFu) {
                const int first = __builtin_ctz(~plain) / 2;
                dest += first;
                p += first;
                break;
            }
            dest += 16;
            p += 16;
        }
        if (p == end)
            break;
#endif
        const ushort c = *p;
        if (!special(c)) {
            if (c < 0x80) {
                *dest++ = char(c);
            } else {
                if (c < 0x800) {
                    *dest++ = char(0xC0 | (c >> 6));
                } else {
                    *dest++ = char(0xE0 | (c >> 12));
                    *dest++ = char(0x80 | ((c >> 6) & 0x3F));
                }
                *dest++ = char(0x80 | (c & 0x3F));
            }
            ++p;
            continue;
        }
        if (pairAt(p, end)) {
            const uint code = QChar::surrogateToUcs4(c, p[1]);
            *dest++ = char(0xF0 | (code >> 18));
            *dest++ = char(0x80 | ((code >> 12) & 0x3F));
            *dest++ = char(0x80 | ((code >> 6) & 0x3F));
            *dest++ = char(0x80 | (code & 0x3F));
            p += 2;
            continue;
        }
        char escape[6];
        const int length = escapeOf(c, escape);
        ++p;
        const int used = int(dest - base);
        const int needed = used + 6 + 3 * int(end - p);
        if (needed > capacity) {
            out.resize(needed);
            capacity = needed;
            base = out.data();
            dest = base + used;
        }
        if (length == 0) {
            *dest++ = char(c);
        } else {
            std::memcpy(dest, escape, size_t(length));
            dest += length;
        }
    }
    out.resize(int(dest - base));
}

QString LogText::escaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    const ushort* p = text.utf16();
    const ushort* const end = p + text.size();
    const ushort* run = p;
    while (p < end) {
        if (!special(*p)) {
            ++p;
            continue;
        }
        if (pairAt(p, end)) {
            p += 2; // a character beyond the BMP
            continue;
        }
        out.append(reinterpret_cast<const QChar*>(run), int(p - run));
        char escape[6];
        const int length = escapeOf(*p, escape);
        if (length == 0)
            out.append(QChar(*p));
        else
            out.append(QLatin1String(escape, length));
        run = ++p;
    }
    out.append(reinterpret_cast<const QChar*>(run), int(end - run));
    return out;
}

QString LogText::fromUtf8(const char* bytes, int size)
{
    QString out;
    out.reserve(size);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* const end = p + (size > 0 ? size : 0);
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            out.append(QChar(lead));
            ++p;
            continue;
        }
        int length = 0;
        uint code = 0;
        uint min = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            min = 0x10000;
        }
        bool valid = length > 0 && end - p >= length;
        for (int i = 1; valid && i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, encoded surrogates and values beyond Unicode are not UTF-8.
        if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)))
            valid = false;
        if (!valid) {
            out.append(QChar(ushort(0xDC00 + lead)));
            ++p;
            continue;
        }
        if (code >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(code)));
            out.append(QChar(QChar::lowSurrogate(code)));
        } else {
            out.append(QChar(ushort(code)));
        }
        p += length;
    }
    return out;
}

} // namespace kiv
