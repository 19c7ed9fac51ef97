/* SPDX-License-Identifier: MIT */
/* Decodes a settings reply from C and frees the list with free(). */
#ifndef QUODLIN_TESTS_SETTINGS_C_CALLER_H
#define QUODLIN_TESTS_SETTINGS_C_CALLER_H

#include "decoders/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

int c_parse_and_free(BYTE *settings, int len);

#ifdef __cplusplus
}
#endif

#endif
