#pragma once

// UTF-8 for text that arrives as bytes (captured output, paths, URLs) and may not be
// valid: one decoder, so that every caller agrees on what is ill-formed.

#include <string>
#include <string_view>

namespace brindle::base {

// Length of the well-formed UTF-8 sequence at the start of `s` (not empty), or, for an
// ill-formed one, the negated length of its maximal subpart (at least 1), as Unicode's
// "substitution of maximal subparts" counts it.
int sequence_length(std::string_view s);

// The code point of one well-formed sequence of the given length at the start of `s`.
char32_t decode(std::string_view s, int length);

bool is_utf8(std::string_view bytes);
// Decodes UTF-8, replacing each ill-formed sequence (its maximal valid prefix, or a single
// byte) by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Removes leading and trailing white space (ASCII and Unicode's) from UTF-8 text.
std::string_view trim(std::string_view text);

}  // namespace brindle::base
