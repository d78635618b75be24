#pragma once
// Names in the composed Unicode form (NFC). Tar composes the names it
// writes (a decomposed "e" and accent becomes one "é"), so a name that is
// not composed would be unpacked under another name than the check listed,
// and two names that differ only in their form would become one file. The
// check takes composed names alone.
#include <string>

// True when the quick check of Unicode's normalization annex answers Yes
// for the UTF-8 name: no character that composition would replace, combining
// marks in canonical order, and none that might combine with the character
// before it ("Maybe" is taken as no: a name a package needs is composed
// without doubt). The table of properties is generated
// (scripts/gen_composed_names_table.py).
bool isComposedForm(const std::string& utf8);
