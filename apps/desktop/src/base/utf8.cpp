#include "base/utf8.hpp"

namespace brindle::base {

int sequence_length(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = b(0);
    if (lead < 0x80) {
        return 1;
    }
    int length;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            lo = 0xA0;
        } else if (lead == 0xED) {
            hi = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<size_t>(i) >= s.size()) {
            return -i;
        }
        unsigned char c = b(static_cast<size_t>(i));
        bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            return -i;
        }
    }
    return length;
}

char32_t decode(std::string_view s, int length) {
    auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    switch (length) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

namespace {

bool is_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = sequence_length(bytes);
        if (n < 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = sequence_length(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<size_t>(n)));
        } else {
            out.append("\xEF\xBF\xBD");
            n = -n;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return out;
}

std::string_view trim(std::string_view text) {
    // Leading: walk forward over whole characters while they are white space.
    while (!text.empty()) {
        int n = sequence_length(text);
        if (n < 0 || !is_space(decode(text, n))) {
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    // Trailing: step back to the start of the last character each time.
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               text.size() - start < 4) {
            --start;
        }
        std::string_view last = text.substr(start);
        int n = sequence_length(last);
        if (n < 0 || static_cast<size_t>(n) != last.size() || !is_space(decode(last, n))) {
            break;
        }
        text.remove_suffix(last.size());
    }
    return text;
}

}  // namespace brindle::base
