// SPDX-License-Identifier: MIT
#include "output/json_objects.h"

#include <cstdio>

#include "decoders/report_descriptor.h"
#include "text/hex.h"
#include "text/json.h"

namespace {

std::string hex4(int id)
{
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(id) & 0xffffU);
    return buf;
}

// A report's kind as a JSON value: "input", "output", "feature".
const char *report_kind_word(ReportKind kind)
{
    switch (kind) {
    case ReportKind::Input:
        return "input";
    case ReportKind::Output:
        return "output";
    case ReportKind::Feature:
        return "feature";
    }
    return "?";
}

// The reader's name, or null before one was found.
JsonObject &reader_key(JsonObject &o, std::string_view reader) { return o.string_or_null("reader", reader); }

// Which command of a list an object is of; nothing outside a list.
JsonObject &command_key(JsonObject &o, std::size_t command)
{
    return command > 0 ? o.number("command", static_cast<long long>(command)) : o;
}

} // namespace

std::string device_object(std::string_view name, int vid, int pid, int bus, int address, std::string_view port,
                          const DeviceFacts &facts)
{
    JsonObject o("device");
    o.string("name", name)
        .string("vid", hex4(vid))
        .string("pid", hex4(pid))
        .number("bus", bus)
        .number("device", address)
        .value_or_null("port", port)
        .value_or_null("serial", facts.serial)
        .value_or_null("driver", facts.driver)
        .value_or_null("hidraw", facts.hidraw)
        .value_or_null("manufacturer", facts.manufacturer)
        .value_or_null("product", facts.product);
    // With --descriptor, interface 0's report descriptor as hex pairs and
    // its reports, {"kind","id","bytes"} each, in the order of its summary;
    // both null where there is none.
    if (facts.descriptor && !facts.descriptor->absent.empty()) {
        o.null("descriptor").null("reports");
    } else if (facts.descriptor) {
        const DescriptorBytes bytes(facts.descriptor->bytes.data(), facts.descriptor->bytes.size());
        std::string reports = "[";
        for (const ReportLength &r : decode_report_descriptor(bytes).reports) {
            if (reports.size() > 1)
                reports += ',';
            reports += "{\"kind\":" + json_string(report_kind_word(r.kind)) + ",\"id\":" + std::to_string(r.id) +
                       ",\"bytes\":" + (r.past_count ? std::string("null") : std::to_string(r.bytes)) + "}";
        }
        o.string("descriptor", spaced_hex(bytes.data(), bytes.size())).raw("reports", reports + "]");
    }
    return o.line();
}

std::string report_object(std::string_view reader, const unsigned char (&report)[REPORT_LEN], std::size_t command)
{
    JsonObject o("report");
    return command_key(reader_key(o, reader), command).string("report", spaced_hex(report, REPORT_LEN)).line();
}

std::string record_object(std::string_view reader, int id, const unsigned char *value, int len, std::size_t command)
{
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
    std::string text(n, '?');
    for (std::size_t i = 0; i < n; ++i)
        text[i] = record_text_char(value[i]);
    JsonObject o("record");
    return command_key(reader_key(o, reader), command)
        .number("id", id)
        .string("value", spaced_hex(value, n))
        .string("text", text)
        .line();
}

std::string end_object(std::string_view reader, int status, const std::vector<std::string> &messages, long commands)
{
    JsonObject o("end");
    reader_key(o, reader).number("status", status);
    if (commands >= 0)
        o.number("commands", commands);
    return o.strings("messages", messages).line();
}
