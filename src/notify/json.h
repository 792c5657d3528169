// A JSON text written into a fixed buffer: never past its end, always
// NUL-terminated, and valid UTF-8 whatever bytes its strings hold.
#pragma once

#include <cstddef>

struct evrelayd_jsonText {
    char *buf;
    size_t len;
    size_t pos;
    bool firstMember;

    void put(char c);
    void append(const char *s);
    // A JSON string body: quote, backslash and control characters escaped,
    // valid multi-byte sequences copied, and every other byte written as
    // \u00XX, so that its value can be read back.
    void putEscaped(const char *s);
    void putEscapedChar(unsigned char c);
    void putHex(unsigned char c);
    // ", " between members, the name quoted, the value quoted or as it is.
    void member(const char *name, const char *value, bool quoted);
};
