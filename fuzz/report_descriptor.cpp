// SPDX-License-Identifier: MIT
// decode_report_descriptor on any bytes, as long as the kernel lets a
// report descriptor be (4096): reads only what it is given, and its text is
// lines of printable characters, none empty, no more of them than the
// bytes, indented no deeper than its limit; each report once, in order,
// its report-ID byte counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decoders/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const DecodedDescriptor d = decode_report_descriptor(DescriptorBytes(data, size));
    if (d.items.size() > size)
        std::abort();
    for (const std::string &line : d.items) {
        if (line.empty() || line.find_first_not_of(' ') == std::string::npos)
            std::abort();
        if (line.find_first_not_of(' ') > 2 * DESCRIPTOR_INDENT_MAX)
            std::abort();
        for (char c : line)
            if (c < ' ' || c > '~')
                std::abort();
    }
    for (std::size_t i = 0; i < d.reports.size(); ++i) {
        const ReportLength &r = d.reports[i];
        if (r.id != 0 && r.bytes == 0)
            std::abort();
        if (i > 0) {
            const ReportLength &p = d.reports[i - 1];
            if (p.kind > r.kind || (p.kind == r.kind && p.id >= r.id))
                std::abort();
        }
        if (report_length_line(r).empty())
            std::abort();
    }
    return 0;
}
