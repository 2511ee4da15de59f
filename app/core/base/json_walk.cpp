#include "app/core/base/json_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <locale.h>

namespace orvelle {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Per byte of `w`, the high bit set where the byte is zero (and possibly
// above one that is: enough to stop the fast path, never to miss a byte).
constexpr std::uint64_t zeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
// The same for bytes below `n` (n <= 128).
constexpr std::uint64_t bytesBelow(std::uint64_t w, std::uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parser turns a number token with strtod and refuses an infinite
// result; this does the same in the C locale whatever the program's is.
bool finiteNumber(const char* begin, const char* end) {
    static const locale_t c = ::newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    const std::string token(begin, end);
    const double value = ::strtod_l(token.c_str(), nullptr, c);
    return std::isfinite(value);
}

using MemberSink = std::function<void(std::string_view rawName, bool escaped, std::string_view value)>;

struct Walker {
    const char* p;
    const char* end;
    int limit;

    void space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    // Only blanks after the value. The parser reads a NUL byte where a token
    // may start as the end of the text: what follows it is never looked at.
    bool finished() {
        space();
        return p == end || *p == '\0';
    }

    // A leading byte-order mark, which the parser skips.
    bool byteOrderMark() {
        if (p < end && static_cast<unsigned char>(*p) == 0xEF) {
            if (end - p < 3 || static_cast<unsigned char>(p[1]) != 0xBB || static_cast<unsigned char>(p[2]) != 0xBF)
                return false;
            p += 3;
        }
        return true;
    }

    bool word(std::string_view w) {
        if (std::size_t(end - p) < w.size() || std::string_view(p, w.size()) != w)
            return false;
        p += w.size();
        return true;
    }

    bool hex4(unsigned& out) {
        if (end - p < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p++;
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // At a backslash inside a string.
    bool escape() {
        ++p;
        if (p >= end)
            return false;
        switch (*p++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u': {
            unsigned unit = 0;
            if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
                return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high surrogate only as the first half of a pair.
                if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
                    return false;
                p += 2;
                unsigned low = 0;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
            }
            return true;
        }
        default:
            return false;
        }
    }

    // At a byte of 0x80 or above inside a string: one well-formed UTF-8 sequence.
    bool utf8() {
        const unsigned char lead = static_cast<unsigned char>(*p);
        int trail = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
        } else if (lead == 0xE0) {
            trail = 2;
            low = 0xA0;
        } else if (lead == 0xED) {
            trail = 2;
            high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            trail = 2;
        } else if (lead == 0xF0) {
            trail = 3;
            low = 0x90;
        } else if (lead == 0xF4) {
            trail = 3;
            high = 0x8F;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            trail = 3;
        } else {
            return false;
        }
        if (end - p <= trail)
            return false;
        for (int i = 1; i <= trail; ++i) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
                return false;
        }
        p += trail + 1;
        return true;
    }

    // At the opening quote. `escaped` tells whether the string held an escape.
    bool string(bool* escaped = nullptr) {
        ++p;
        for (;;) {
            // Eight plain bytes at a time: no quote, backslash, control or non-ASCII byte.
            while (end - p >= 8) {
                std::uint64_t w = 0;
                std::memcpy(&w, p, 8);
                if ((w & kHighs) | bytesBelow(w, 0x20) | zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')))
                    break;
                p += 8;
            }
            if (p >= end)
                return false;
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                ++p;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (escaped)
                    *escaped = true;
                if (!escape())
                    return false;
            } else if (c < 0x80) {
                ++p;
            } else if (!utf8()) {
                return false;
            }
        }
    }

    bool digits() {
        if (p >= end || !isDigit(*p))
            return false;
        while (p < end && isDigit(*p))
            ++p;
        return true;
    }

    bool number() {
        const char* start = p;
        if (*p == '-')
            ++p;
        if (p >= end)
            return false;
        if (*p == '0')
            ++p;
        else if (!digits())
            return false;
        bool floating = false;
        if (p < end && *p == '.') {
            ++p;
            if (!digits())
                return false;
            floating = true;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            if (!digits())
                return false;
            floating = true;
        }
        // Integers too long for 64 bits become doubles, which overflow only
        // past 309 digits.
        return (!floating && p - start < 300) || finiteNumber(start, p);
    }

    // One value; `depth` is the number of containers around it.
    bool value(int depth) {
        if (p >= end)
            return false;
        switch (*p) {
        case '{':
            return object(depth + 1, nullptr);
        case '[':
            return array(depth + 1, nullptr);
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return (*p == '-' || isDigit(*p)) && number();
        }
    }

    // At '[' or '{', which `depth` counts: steps in; `empty` when `close` follows at once.
    bool enter(int depth, char close, bool& empty) {
        if (depth > limit)
            return false;
        ++p;
        space();
        empty = p < end && *p == close;
        if (empty)
            ++p;
        return true;
    }

    enum class Next { more, closed, broken };
    // After a member or an element: a comma, or the container's `close`.
    Next next(char close) {
        space();
        if (p < end && *p == ',') {
            ++p;
            space();
            return Next::more;
        }
        if (p < end && *p == close) {
            ++p;
            return Next::closed;
        }
        return Next::broken;
    }

    // At '{'; `depth` counts this object.
    bool object(int depth, const MemberSink* sink) {
        bool empty = false;
        if (!enter(depth, '}', empty))
            return false;
        for (Next after = empty ? Next::closed : Next::more; after != Next::closed; after = next('}')) {
            if (after == Next::broken || p >= end || *p != '"')
                return false;
            const char* nameStart = p;
            bool escaped = false;
            if (!string(&escaped))
                return false;
            const std::string_view rawName(nameStart + 1, std::size_t(p - nameStart - 2));
            space();
            if (p >= end || *p != ':')
                return false;
            ++p;
            space();
            const char* valueStart = p;
            if (!value(depth))
                return false;
            if (sink)
                (*sink)(rawName, escaped, std::string_view(valueStart, std::size_t(p - valueStart)));
        }
        return true;
    }

    // At '['; `depth` counts this array. `element` sees each element's text
    // and may end the walk early by returning false (then `stopped` is set).
    bool array(int depth, const std::function<bool(std::string_view)>* element, bool* stopped = nullptr) {
        bool empty = false;
        if (!enter(depth, ']', empty))
            return false;
        for (Next after = empty ? Next::closed : Next::more; after != Next::closed; after = next(']')) {
            if (after == Next::broken)
                return false;
            const char* valueStart = p;
            if (!value(depth))
                return false;
            if (element && !(*element)(std::string_view(valueStart, std::size_t(p - valueStart)))) {
                *stopped = true;
                return true;
            }
        }
        return true;
    }
};

// A member name with its escapes decoded; the name was walked already.
std::string decodedName(std::string_view raw, bool escaped) {
    if (!escaped)
        return std::string(raw);
    const std::string quoted = '"' + std::string(raw) + '"';
    return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace

bool jsonTextValid(std::string_view text, int limit) {
    Walker w{text.data(), text.data() + text.size(), limit};
    if (!w.byteOrderMark())
        return false;
    w.space();
    if (!w.value(0))
        return false;
    return w.finished();
}

std::optional<std::map<std::string, std::string_view, std::less<>>> jsonObjectMembers(
    std::string_view text, const std::vector<std::string_view>& wanted, int limit) {
    std::map<std::string, std::string_view, std::less<>> found;
    Walker w{text.data(), text.data() + text.size(), limit};
    if (!w.byteOrderMark())
        return std::nullopt;
    w.space();
    if (w.p >= w.end || *w.p != '{')
        return std::nullopt;
    const MemberSink sink = [&](std::string_view rawName, bool escaped, std::string_view value) {
        // Escaped names are rare; only they are decoded.
        if (!escaped && std::find(wanted.begin(), wanted.end(), rawName) == wanted.end())
            return;
        std::string name = decodedName(rawName, escaped);
        if (std::find(wanted.begin(), wanted.end(), std::string_view(name)) != wanted.end())
            found[std::move(name)] = value;
    };
    if (!w.object(1, &sink) || !w.finished())
        return std::nullopt;
    return found;
}

std::optional<std::string_view> jsonArrayElement(std::string_view array, std::size_t index, int limit) {
    Walker w{array.data(), array.data() + array.size(), limit};
    if (!w.byteOrderMark())
        return std::nullopt;
    w.space();
    if (w.p >= w.end || *w.p != '[')
        return std::nullopt;
    std::optional<std::string_view> out;
    std::size_t at = 0;
    const std::function<bool(std::string_view)> element = [&](std::string_view text) {
        if (at++ != index)
            return true;
        out = text;
        return false;
    };
    bool stopped = false;
    if (!w.array(1, &element, &stopped) || !stopped)
        return std::nullopt;
    return out;
}

}  // namespace orvelle
