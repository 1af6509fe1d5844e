// Links in message texts: finding the first one, and reducing it to the
// canonical form under which its preview is fetched and remembered.
//
// The canonical form drops what differs between two shares of the same
// page: the click-tracking parameters ad and social sites append, and the
// redirect wrapper some sites put around an outgoing link ("...?u=https%3A
// %2F%2Fexample.org%2Fp&..." becomes "https://example.org/p").
//
// Texts come from users and pages: every function works within the given
// text and returns new strings.
#pragma once

#include <cstddef>
#include <string>

// Where a link sits in a text.
struct LinkSpan {
  size_t offset = 0;
  size_t length = 0;
};

// 1 when the text starts with "http://" or "https://" (either case).
int link_is_url(const char *text);

// The first "https://" link of the text, else the first "http://" one. It
// ends at the first white space, or at a "#" before it when the text goes
// on after the link. False when the text holds none.
bool link_find(const std::string &text, LinkSpan *span);

// Removes the click-tracking parameters (fbclid, igshid, gclid, msclkid,
// trackid, tctx and the four utm_ ones; names in any case) from a query,
// or from a full URL from its "?" on. Each name is removed once, where it
// starts the query or follows "&", "?" or a blank, with the "&" after it;
// the last parameter takes the "&" before it instead (a "?" stays).
// Returns how many were removed.
int link_strip_tracking(std::string *query);

// %XX becomes that byte and "+" a space; anything else is copied.
std::string link_percent_decode(const std::string &text);

// The canonical form of an http or https URL (false for anything else):
// an embedded http(s) link in the query replaces the URL, the tracking
// parameters go, the query stays only when more than two characters of it
// remain, and with `strip_fragment` the fragment and then trailing "/"
// characters are cut.
bool link_canonical(const std::string &url, bool strip_fragment, std::string *out);

// The text with its first link replaced by its canonical form (the text
// unchanged when it holds no link).
std::string link_replace_canonical(const std::string &text);
