// SPDX-License-Identifier: MIT
// Bytes written out for people: two lowercase hex digits a byte, a space
// between two bytes, nothing for no bytes. Traces, test failures, the
// simulators' notes and the -h lists they build all write bytes this way;
// a caller that wants brackets or a word for nothing adds them itself.
#ifndef QUODLIN_SIM_MODEL_SPACED_HEX_H
#define QUODLIN_SIM_MODEL_SPACED_HEX_H

#include <string>

#include "requests.h"

namespace model {

// "02 52 1f" for {0x02, 0x52, 0x1f}; "" for {}.
std::string spaced_hex(const Bytes &bytes);

}  // namespace model

#endif
