// Reads a string member of a composed notification back to the bytes it
// stands for, as keeperd can: a byte outside valid UTF-8 is written as
// \u00XX with XX above 7f, which the composer never writes for a character,
// so such an escape is that byte; any other escape is its character, and
// any other byte itself. Shared by the unit test and the fuzz target.
#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

// The bytes of the string value of member name in text; nothing when there
// is no such member, it does not end, or it holds an escape that the
// composer never writes.
inline std::optional<std::string> evrTestMemberBytes(const std::string &text, const std::string &name)
{
    const std::string key = "\"" + name + "\": \"";
    size_t at = text.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    std::string bytes;
    for (at += key.size(); at < text.size() && text[at] != '"'; ++at) {
        if (text[at] != '\\') {
            bytes += text[at];
            continue;
        }
        if (++at == text.size())
            return std::nullopt;
        switch (text[at]) {
        case '"': bytes += '"'; break;
        case '\\': bytes += '\\'; break;
        case 'b': bytes += '\b'; break;
        case 'f': bytes += '\f'; break;
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case 'u': {
            unsigned value = 0;
            const char *hex = text.data() + at + 1;
            const size_t digits = std::min<size_t>(4, text.size() - at - 1);
            if (digits < 4 || std::from_chars(hex, hex + digits, value, 16).ptr != hex + 4 || value > 0xff)
                return std::nullopt;
            bytes += static_cast<char>(value);
            at += 4;
            break;
        }
        default: return std::nullopt;
        }
    }
    if (at == text.size())
        return std::nullopt;
    return bytes;
}
