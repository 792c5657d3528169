#include "notify/json.h"

#include <array>
#include <cstdio>

namespace {

// The lead bytes of UTF-8 sequences longer than one byte, with the range
// the second byte must fall in (the others are all 80..bf): this keeps out
// overlong forms, the surrogates U+D800..U+DFFF and code points beyond
// U+10FFFF.
struct Utf8Lead {
    unsigned char first;
    unsigned char last;
    unsigned char length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

constexpr std::array kUtf8Leads{
    Utf8Lead{0xc2, 0xdf, 2, 0x80, 0xbf}, Utf8Lead{0xe0, 0xe0, 3, 0xa0, 0xbf}, Utf8Lead{0xe1, 0xec, 3, 0x80, 0xbf},
    Utf8Lead{0xed, 0xed, 3, 0x80, 0x9f}, Utf8Lead{0xee, 0xef, 3, 0x80, 0xbf}, Utf8Lead{0xf0, 0xf0, 4, 0x90, 0xbf},
    Utf8Lead{0xf1, 0xf3, 4, 0x80, 0xbf}, Utf8Lead{0xf4, 0xf4, 4, 0x80, 0x8f},
};

// The length of the valid UTF-8 sequence that s starts, or 0 when s[0]
// starts none. s is NUL-terminated, and NUL ends every sequence.
size_t utf8SequenceLength(const unsigned char *s)
{
    if (s[0] < 0x80)
        return 1;
    for (const Utf8Lead &lead : kUtf8Leads) {
        if (s[0] < lead.first || s[0] > lead.last)
            continue;
        if (s[1] < lead.secondLow || s[1] > lead.secondHigh)
            return 0;
        for (size_t i = 2; i < lead.length; ++i) {
            if (s[i] < 0x80 || s[i] > 0xbf)
                return 0;
        }
        return lead.length;
    }
    return 0;
}

} // namespace

void evrelayd_jsonText::put(char c)
{
    if (pos + 1 < len) {
        buf[pos++] = c;
        buf[pos] = '\0';
    }
}

void evrelayd_jsonText::append(const char *s)
{
    for (; *s != '\0'; ++s)
        put(*s);
}

void evrelayd_jsonText::putEscaped(const char *s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != '\0') {
        const size_t n = utf8SequenceLength(p);
        if (n == 0) {
            putHex(*p++);
        } else if (n == 1) {
            putEscapedChar(*p++);
        } else {
            for (const unsigned char *end = p + n; p < end; ++p)
                put(static_cast<char>(*p));
        }
    }
}

void evrelayd_jsonText::putEscapedChar(unsigned char c)
{
    const char *esc = nullptr;
    switch (c) {
    case '"': esc = "\\\""; break;
    case '\\': esc = "\\\\"; break;
    case '\b': esc = "\\b"; break;
    case '\f': esc = "\\f"; break;
    case '\n': esc = "\\n"; break;
    case '\r': esc = "\\r"; break;
    case '\t': esc = "\\t"; break;
    default: break;
    }
    if (esc != nullptr) {
        append(esc);
    } else if (c < 0x20) {
        putHex(c);
    } else {
        put(static_cast<char>(c));
    }
}

void evrelayd_jsonText::putHex(unsigned char c)
{
    std::array<char, 8> hex{};
    snprintf(hex.data(), hex.size(), "\\u%04x", c);
    append(hex.data());
}

void evrelayd_jsonText::member(const char *name, const char *value, bool quoted)
{
    if (!firstMember)
        append(", ");
    firstMember = false;
    put('"');
    putEscaped(name);
    append("\": ");
    if (quoted) {
        put('"');
        putEscaped(value);
        put('"');
    } else {
        append(value);
    }
}
