// SPDX-License-Identifier: MIT
// A small, strict JSON parser for the tests, written apart from the tool's
// writer: it takes exactly RFC 8259's grammar and nothing more (no raw
// control characters, no lone surrogates, no invalid UTF-8, no duplicate
// keys, no leading zeros, nothing after the value), and keeps an object's
// keys in the order they came.
#ifndef QUODLIN_TESTS_COMMON_STRICT_JSON_H
#define QUODLIN_TESTS_COMMON_STRICT_JSON_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strict_json {

// Holds a JSON text as a tree of Value nodes, built by recursive descent over a string_view.
// value() picks what to read from the first byte and calls itself for array elements and object
// members, while string_body(), number() and literal() take the leaves. They share one cursor,
// pos_, and leave it just past what they consumed. A broken rule throws from fail(), so a caller
// gets a whole tree or none. In a Value, kind says which of the other fields carry meaning; the
// rest keep their defaults.
struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's bytes, or a number as written
    // A vector may be declared while its element type is still incomplete, which lets a Value
    // contain Values without pointers.
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    bool is_null() const { return kind == Kind::Null; }
    // The member of that key; throws when there is none.
    const Value &at(std::string_view key) const
    {
        // The parser refuses duplicate keys, so the first match is the sole one. A Value that is
        // no object has no members and throws as for a missing key.
        for (const auto &m : members)
            if (m.first == key)
                return m.second;
        throw std::out_of_range("no key " + std::string(key));
    }
    // Comparing the result with a fixed list checks names, order and the absence of extra keys at
    // once.
    std::vector<std::string> keys() const
    {
        std::vector<std::string> k;
        for (const auto &m : members)
            k.push_back(m.first);
        return k;
    }
    // A number that is an integer, as written.
    long long integer() const
    {
        // Refuses by spelling, not by value: 1.0 and 1e2 both throw. Without this, stoll would
        // stop at the '.' or 'e' and quietly return 1.
        if (kind != Kind::Number || text.find_first_of(".eE") != std::string::npos)
            throw std::invalid_argument("not an integer: " + text);
        // Throws std::out_of_range when the digits do not fit a long long.
        return std::stoll(text);
    }
    const std::string &string() const
    {
        // Needed because text also holds a number's spelling, which would otherwise pass for a
        // string.
        if (kind != Kind::String)
            throw std::invalid_argument("not a string");
        return text;
    }
};

// Good for one document() call: nothing sets pos_ back to the start.
class Parser {
public:
    // Keeps a view, not a copy, so the caller's bytes must outlive the Parser. The Values it
    // returns own their strings.
    explicit Parser(std::string_view in) : in_(in) {}

    Value document()
    {
        // value() does not skip leading space itself; its callers must put the cursor on the
        // value's first byte.
        skip_space();
        Value v = value(0);
        skip_space();
        if (pos_ != in_.size())
            fail("text after the value");
        return v;
    }

private:
    // Being noreturn, it lets hex4() and raw_utf8() leave d, more and cp unset on their failing
    // branches.
    [[noreturn]] void fail(const std::string &why) const
    {
        throw std::runtime_error("JSON: " + why + " at byte " + std::to_string(pos_) + " of: " + std::string(in_));
    }

    bool at_end() const { return pos_ >= in_.size(); }
    // Gives 0 at the end of input, which no rule accepts, so most callers need no end check. The
    // cast keeps bytes from 0x80 up positive for the comparisons and masks.
    unsigned char peek() const { return at_end() ? 0 : static_cast<unsigned char>(in_[pos_]); }

    void skip_space()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    void expect(char c)
    {
        if (at_end() || in_[pos_] != c)
            fail(std::string("expected '") + c + "'");
        ++pos_;
    }

    void literal(std::string_view word)
    {
        // substr stops at the end of the input, so a cut-off "tru" compares unequal. What follows
        // the word is left to the caller: "nullx" fails there.
        if (in_.substr(pos_, word.size()) != word)
            fail("bad literal");
        pos_ += word.size();
    }

    Value value(int depth)
    {
        // Bounds the recursion, and so the stack. The outermost value has depth 0, so 65 nested
        // arrays pass if the innermost is empty, and a 66th fails.
        if (depth > 64)
            fail("nested too deep");
        Value v;
        switch (peek()) {
        case '{':
            v.kind = Value::Kind::Object;
            ++pos_;
            skip_space();
            // The empty object is settled before the loop, which insists on a key; that is why
            // {"a":1,} fails after its comma.
            if (peek() == '}') {
                ++pos_;
                return v;
            }
            for (;;) {
                skip_space();
                if (peek() != '"')
                    fail("expected a key");
                std::string key = string_body();
                for (const auto &m : v.members)
                    if (m.first == key)
                        fail("duplicate key " + key);
                skip_space();
                expect(':');
                skip_space();
                Value member = value(depth + 1);
                v.members.emplace_back(std::move(key), std::move(member));
                skip_space();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect('}');
                return v;
            }
        case '[':
            v.kind = Value::Kind::Array;
            ++pos_;
            skip_space();
            if (peek() == ']') {
                ++pos_;
                return v;
            }
            for (;;) {
                skip_space();
                // After a trailing comma, as in [1,], value() meets the ']' and fails with "not a
                // value".
                v.items.push_back(value(depth + 1));
                skip_space();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect(']');
                return v;
            }
        case '"':
            v.kind = Value::Kind::String;
            v.text = string_body();
            return v;
        case 't':
            literal("true");
            v.kind = Value::Kind::Bool;
            v.boolean = true;
            return v;
        case 'f':
            literal("false");
            v.kind = Value::Kind::Bool;
            return v;
        case 'n':
            literal("null");
            return v;
        // Takes every other first byte and also the end of input, so an empty text fails in
        // number().
        default:
            v.kind = Value::Kind::Number;
            v.text = number();
            return v;
        }
    }

    std::string number()
    {
        const std::size_t start = pos_;
        if (peek() == '-')
            ++pos_;
        // A leading zero stands alone: 012 yields 0 and leaves "12", which the caller then
        // refuses.
        if (peek() == '0') {
            ++pos_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
        } else {
            fail("not a value");
        }
        if (peek() == '.') {
            ++pos_;
            if (!(peek() >= '0' && peek() <= '9'))
                fail("a fraction needs digits");
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (!(peek() >= '0' && peek() <= '9'))
                fail("an exponent needs digits");
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
        }
        return std::string(in_.substr(start, pos_ - start));
    }

    unsigned hex4()
    {
        unsigned u = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                fail("bad \\u escape");
            // For 00e9 u goes 0, 0, 14, 233.
            u = u * 16 + d;
            ++pos_;
        }
        return u;
    }

    // Expects a code point that is no surrogate and at most 0x10ffff, as string_body() ensures.
    // For 0xe9 it writes 0xc3 (0xc0 | 3) and 0xa9 (0x80 | 0x29).
    static void put_utf8(std::string &out, std::uint32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // One raw character of UTF-8, checked by decoding it whole: the code
    // point must need every byte it was written with, and be neither a
    // surrogate nor past U+10FFFF.
    void raw_utf8(std::string &out)
    {
        const unsigned char b0 = peek();
        int more;
        std::uint32_t cp;
        if (b0 < 0x80) {
            more = 0;
            cp = b0;
        } else if ((b0 & 0xe0) == 0xc0) {
            more = 1;
            cp = b0 & 0x1f;
        } else if ((b0 & 0xf0) == 0xe0) {
            more = 2;
            cp = b0 & 0x0f;
        } else if ((b0 & 0xf8) == 0xf0) {
            more = 3;
            cp = b0 & 0x07;
        } else {
            fail("invalid UTF-8 lead byte");
        }
        const std::size_t start = pos_++;
        for (int i = 0; i < more; ++i) {
            // Input that ends inside a character fails here too, since peek() then gives 0.
            if ((peek() & 0xc0) != 0x80)
                fail("invalid UTF-8 continuation");
            // For e2 82 ac, cp goes 2, 130, 8364, which is U+20AC.
            cp = (cp << 6) | (peek() & 0x3f);
            ++pos_;
        }
        static const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // Indexed by the number of continuation bytes: c0 80 decodes to 0, below the 0x80 that two
        // bytes require.
        if (cp < least[more])
            fail("overlong UTF-8");
        if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            fail("UTF-8 of no character");
        out.append(in_.substr(start, pos_ - start));
    }

    std::string string_body()
    {
        expect('"');
        std::string out;
        for (;;) {
            // Must come before peek(), whose 0 at the end would be reported as a raw control
            // character.
            if (at_end())
                fail("string not closed");
            const unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20)
                fail("raw control character in a string");
            if (c != '\\') {
                raw_utf8(out);
                continue;
            }
            ++pos_;
            const unsigned char e = peek();
            // Steps past the escape letter even at the end of input; the default case steps back
            // so that the message gives that byte's position.
            ++pos_;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4();
                if (cp >= 0xdc00 && cp <= 0xdfff)
                    fail("lone low surrogate");
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    expect('\\');
                    expect('u');
                    const unsigned lo = hex4();
                    if (lo < 0xdc00 || lo > 0xdfff)
                        fail("high surrogate without its low one");
                    // Each half carries 10 bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 =
                    // 0x1f600.
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                put_utf8(out, cp);
                break;
            }
            default:
                --pos_;
                fail("bad escape");
            }
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

inline Value parse(std::string_view text) { return Parser(text).document(); }

// Each line of JSON Lines output, parsed; throws on a line that is not one
// JSON text, and on output that does not end in a line end.
inline std::vector<Value> parse_lines(std::string_view out)
{
    std::vector<Value> lines;
    while (!out.empty()) {
        // Splitting at '\n' cannot cut a valid string, since string_body() refuses a raw line end
        // inside one. A value spread over several lines fails, as does a blank line; empty output
        // gives no Values and no error.
        const std::size_t nl = out.find('\n');
        if (nl == std::string_view::npos)
            throw std::runtime_error("JSON Lines: the last line has no line end: " + std::string(out));
        lines.push_back(parse(out.substr(0, nl)));
        out.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace strict_json

#endif
