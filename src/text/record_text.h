// SPDX-License-Identifier: MIT
// The text column of a settings record line: only the printable characters
// show as themselves, as a space would blur where the value starts and
// ends. Not public.
#ifndef QUODLIN_RECORD_TEXT_H
#define QUODLIN_RECORD_TEXT_H

inline char record_text_char(unsigned char b) { return b >= 0x21 && b <= 0x7e ? static_cast<char>(b) : '?'; }

#endif
