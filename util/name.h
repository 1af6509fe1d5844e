// The short display form of a person's name, for lists and notifications
// where the whole name does not fit: the given name, with a title or an
// initial kept in front ("mister ab cd" -> "Mr. Ab", "A. bc" -> "A. Bc",
// "Cd, Ab" -> "Ab"). Names that do not look like that are left whole.
//
// Letters are ASCII letters; every other byte (UTF-8 included) is copied as
// it is and never changed.
#pragma once

#include <cstddef>

// Writes the short form of `name` into `out` (capacity `cap`), cut at the
// capacity. An input without a letter gives an empty output. Returns the
// length written, or -1 without a name or buffer.
int name_short(const char *name, char *out, size_t cap);
