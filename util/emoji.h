// Text emoticons to emoji, for the text of outgoing messages.
//
// One left-to-right pass with a fixed table: an emoticon is a start
// character, an optional "-" nose and a mouth, followed by the end of the
// text, a blank, one of . ' " , or another start character. Links are left
// alone up to the next blank ("http://x/:(" stays as typed), and an "o" or
// "8" right after a letter or digit is part of a word or number, not an
// eye ("(also)", "(2008)").
#pragma once

#include <cstddef>

// Capacity the message flow passes, and the longest result it takes.
enum : size_t { EMOJI_OUT_CAPACITY = 520, EMOJI_MAX_RESULT = 511 };

// Writes the converted, zero-terminated text into `out` (capacity `cap`)
// and returns its length. The walk stops once the output holds cap - 8
// bytes (the rest of the text is dropped). -1 without an output.
int emoticons_to_emoji(const char *text, char *out, size_t cap);
