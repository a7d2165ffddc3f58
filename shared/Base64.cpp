/*
 * Converts byte blocks to and from Base64 text in caller-sized buffers, and wraps both in
 * std::string forms that size the buffer themselves. Encode turns each three bytes into four
 * characters, padding a short last group with '=', and can break lines. Decode reads
 * four-character groups, skipping blanks between them, and turns each group into one to three
 * bytes. Both report the length used through size and set it to 0 on any failure.
 */
#include "shared/Base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
// Eighteen four-character groups make the 72-character lines that lineBreaks asks for.
constexpr int kGroupsPerLine = 18;

// The 6-bit value of a character, or -1. Characters are looked up by their
// low seven bits.
int ValueOf(char c)
{
    static const auto table = [] {
        struct Table {
            signed char values[128];
        } t{};
        for (auto& v : t.values)
            v = -1;
        for (int i = 0; i < 64; ++i)
            t.values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return table.values[static_cast<unsigned char>(c) & 0x7F];
}

bool IsSkipped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int Base64::Encode(const unsigned char* input, size_t length, char* output, size_t& size, bool lineBreaks)
{
    // A null output counts as no room, so any text of at least one character fails with kNoRoom.
    const size_t capacity = output ? size : 0;
    size_t used = 0;
    auto put = [&](char c) {
        if (used >= capacity)
            return false;
        output[used++] = c;
        return true;
    };
    if (!input && length > 0) {
        size = 0;
        return kMalformed;
    }

    int groups = 0;
    // Example: the single byte 0x4D gives 0x4D >> 2 = 19 ('T'), then (0x4D & 3) << 4 = 16 ('Q'),
    // then two pads: "TQ==".
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        const unsigned b0 = input[i];
        const unsigned b1 = left > 1 ? input[i + 1] : 0;
        const unsigned b2 = left > 2 ? input[i + 2] : 0;
        const char chars[4] = {
            kAlphabet[b0 >> 2],
            kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)],
            left > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : kPad,
            left > 2 ? kAlphabet[b2 & 0x3F] : kPad,
        };
        for (char c : chars) {
            if (!put(c)) {
                size = 0;
                return kNoRoom;
            }
        }
        // A full line that is not the end of the text; the end gets its own.
        if (lineBreaks && ++groups % kGroupsPerLine == 0 && left > 3 && !put('\n')) {
            size = 0;
            return kNoRoom;
        }
    }
    // With lineBreaks the text always ends in a line feed; for empty input that line feed is the
    // whole text.
    if (lineBreaks && !put('\n')) {
        size = 0;
        return kNoRoom;
    }
    // The NUL is written only when it fits, and it is not counted in size.
    if (used < capacity)
        output[used] = '\0';
    size = used;
    return kSuccess;
}

int Base64::Decode(const char* input, size_t length, unsigned char* output, size_t& size)
{
    const size_t capacity = output ? size : 0;
    if (capacity > 0)
        output[0] = '\0';
    if (!input && length > 0) {
        size = 0;
        return kMalformed;
    }

    size_t used = 0;
    size_t i = 0;
    while (true) {
        while (i < length && IsSkipped(input[i]))
            ++i;
        if (i >= length || input[i] == '\0')
            break;
        // Fewer than four characters left can't form a group, so a cut-off tail is malformed
        // rather than read past length.
        if (length - i < 4) {
            size = 0;
            return kMalformed;
        }
        const char* group = input + i;
        i += 4;
        if (group[1] == '\0') {
            size = 0;
            return kMalformed;
        }
        // The pads decide the byte count, and only the count + 1 characters that carry bits are
        // looked up. For "TQ==" the count is 1, the values are 19 and 16, and the byte is (19 <<
        // 2) | (16 >> 4) = 0x4D.
        const int count = group[2] == kPad ? 1 : group[3] == kPad ? 2 : 3;
        int values[4] = {};
        for (int k = 0; k <= count; ++k) {
            values[k] = ValueOf(group[k]);
            if (values[k] < 0) {
                size = 0;
                return kMalformed;
            }
        }
        const unsigned char bytes[3] = {
            static_cast<unsigned char>((values[0] << 2) | (values[1] >> 4)),
            static_cast<unsigned char>(((values[1] & 0x0F) << 4) | (values[2] >> 2)),
            static_cast<unsigned char>(((values[2] & 0x03) << 6) | values[3]),
        };
        for (int k = 0; k < count; ++k) {
            if (used >= capacity) {
                size = 0;
                return kNoRoom;
            }
            output[used++] = bytes[k];
        }
    }
    size = used;
    return kSuccess;
}

int Base64::Encode(const std::string& input, std::string& output, bool lineBreaks)
{
    // Twice the input plus four leaves room for four characters per three bytes, the line feeds
    // and the NUL; for example, 3 bytes get 10 places for their 4 characters.
    output.assign(input.size() * 2 + 4, '\0');
    size_t size = output.size();
    int result = Encode(reinterpret_cast<const unsigned char*>(input.data()), input.size(), output.data(), size,
                        lineBreaks);
    output.resize(size);
    return result;
}

int Base64::Decode(const std::string& input, std::string& output)
{
    if (input.empty()) {
        output.clear();
        return kSuccess;
    }
    // Decoding never yields more bytes than the input has characters, so the input's size is
    // enough. On failure size comes back 0 and the output ends empty.
    output.assign(input.size(), '\0');
    size_t size = output.size();
    int result = Decode(input.data(), input.size(), reinterpret_cast<unsigned char*>(output.data()), size);
    output.resize(size);
    return result;
}
