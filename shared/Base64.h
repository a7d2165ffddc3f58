#pragma once
// Base64 text of byte blocks (the standard alphabet, "=" as pad): mode-sense
// replies to clients, diagnostics payloads of NAS units, the cipher's text
// form. Results: 0 success, 1 the output does not fit, 2 malformed input.
// Nothing is traced.
#include <cstddef>
#include <string>

class Base64 {
public:
    enum { kSuccess = 0, kNoRoom = 1, kMalformed = 2 };

    // Encodes length bytes into output. size holds the capacity on entry and
    // the text's length (without the NUL written after it when there is room)
    // on return; 0 after a failure. With lineBreaks a line feed follows every
    // 72 characters and one more ends the text.
    static int Encode(const unsigned char* input, size_t length, char* output, size_t& size, bool lineBreaks);
    // Decodes at most length characters of input; blanks, tabs and line
    // breaks between groups are skipped, a NUL between groups ends the text.
    // Nothing past length is read: a group cut off by it is malformed.
    static int Decode(const char* input, size_t length, unsigned char* output, size_t& size);

    static int Encode(const std::string& input, std::string& output, bool lineBreaks);
    static int Decode(const std::string& input, std::string& output);
};
