// A unit's text made fit for a label: valid UTF-8 without control characters, and escaped for
// XML.
#pragma once
#include <string>
#include <string_view>

// `text` with every byte that is no part of well-formed UTF-8 (and every surrogate, overlong
// form and noncharacter U+FFFE/U+FFFF) as U+FFFD, control characters as spaces, runs of spaces
// as one and none at either end: what a renderer draws as it was measured, and what XML allows.
std::string printable_text(std::string_view text);

// `text` (printable_text's) with &, <, >, " and ' as XML's entities.
std::string xml_escaped(std::string_view text);

// The length in bytes of `text`'s last code point (valid UTF-8, as printable_text gives it), so
// that a text is cut between characters only.
std::size_t last_character_size(std::string_view text);
