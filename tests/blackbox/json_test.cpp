// SPDX-License-Identifier: MIT
// --json as a script reads it: every line one JSON object that a strict
// parser takes, its keys in their order with "type" first, and every value
// the same as --long shows and the device holds, hostile strings and all.
#include <gtest/gtest.h>

#include <libusb.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>

#include "cases.h"
#include "finding/sysfs.h"
#include "text/values.h"
#include "serial_text.h"
#include "strict_json.h"

namespace {

using strict_json::Value;

const std::vector<std::string> DEVICE_KEYS = {"type",   "name",   "vid",    "pid",          "bus",    "device",
                                              "port",   "serial", "driver", "hidraw", "manufacturer", "product"};
const std::vector<std::string> FIELDS = {"port", "serial", "driver", "hidraw", "manufacturer", "product"};

// Readers whose strings hold what a JSON writer must get right: quotes,
// backslashes (one that reads as \xHH too), control characters, DEL, C1
// controls, U+2028, valid UTF-8 beyond ASCII and bytes that are no UTF-8;
// then one with no serial number and no strings at all.
model::Scenario hostile_strings()
{
    model::Device a;
    a.bus = 2;
    a.address = 6;
    a.ports = {4};
    a.serial = "q\"b\\s\\x41\x01\t\x1b[0m\x7f";
    a.manufacturer = "caf\xc3\xa9 \xc2\x85 \xe2\x80\xa8 \xff\xfe \xed\xa0\x80";
    a.product = "R\\2 \"x\" / \xc3\x28 \xf0\x9f\x98\x80 end";
    model::Device b;
    b.bus = 2;
    b.address = 7;
    b.ports = {3};
    b.serial = "";
    b.manufacturer = "";
    b.product = "";
    return {"hostile_strings", "readers whose strings need escaping, and one with none", {a, b}};
}

// The raw value a JSON string stands for.
std::string raw_of(const Value &v)
{
    std::string raw;
    EXPECT_TRUE(decode_value(for_serial_option(v.string()), raw)) << v.string();
    return raw;
}

// One --long line: the name, then each KEY=VALUE.
struct LongLine {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
};

std::vector<LongLine> long_lines(const std::string &out)
{
    std::vector<LongLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        LongLine l;
        std::istringstream words(line);
        words >> l.name;
        std::string w;
        while (words >> w) {
            const std::size_t eq = w.find('=');
            l.fields.emplace_back(w.substr(0, eq), w.substr(eq + 1));
        }
        lines.push_back(l);
    }
    return lines;
}

// The device objects of a listing, each checked for its keys.
std::vector<Value> device_objects(const std::string &out)
{
    std::vector<Value> objects;
    EXPECT_NO_THROW(objects = strict_json::parse_lines(out)) << out;
    for (const Value &o : objects) {
        EXPECT_EQ(o.keys(), DEVICE_KEYS);
        EXPECT_EQ(o.at("type").string(), "device");
    }
    return objects;
}

// A JSON listing and a long one of the same bus say the same of every
// device: its name, ids and place from the name, each field decoded alike,
// null where --long writes "-".
void expect_same_as_long(const model::UmockdevBus &bus, const std::vector<std::string> &args)
{
    std::vector<std::string> as_json = args;
    as_json.push_back("--json");
    std::vector<std::string> as_long = args;
    as_long.push_back("--long");
    const blackbox::RunResult j = blackbox::run_args(bus, as_json);
    const blackbox::RunResult l = blackbox::run_args(bus, as_long);
    EXPECT_EQ(j.status, 0) << blackbox::describe(j);
    EXPECT_EQ(j.err, "");
    const std::vector<Value> objects = device_objects(j.out);
    const std::vector<LongLine> lines = long_lines(l.out);
    ASSERT_EQ(objects.size(), lines.size()) << j.out << l.out;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Value &o = objects[i];
        const LongLine &line = lines[i];
        EXPECT_EQ(o.at("name").string(), line.name);
        unsigned vid = 0, pid = 0;
        int busnum = 0, address = 0;
        ASSERT_EQ(std::sscanf(line.name.c_str(), "vid_%4x:pid_%4x:bus_%d:device_%d", &vid, &pid, &busnum, &address),
                  4);
        char ids[2][5];
        std::snprintf(ids[0], sizeof ids[0], "%04x", vid);
        std::snprintf(ids[1], sizeof ids[1], "%04x", pid);
        EXPECT_EQ(o.at("vid").string(), ids[0]);
        EXPECT_EQ(o.at("pid").string(), ids[1]);
        EXPECT_EQ(o.at("bus").integer(), busnum);
        EXPECT_EQ(o.at("device").integer(), address);
        ASSERT_EQ(line.fields.size(), FIELDS.size()) << line.name;
        for (std::size_t f = 0; f < FIELDS.size(); ++f) {
            EXPECT_EQ(line.fields[f].first, FIELDS[f]);
            const Value &v = o.at(FIELDS[f]);
            if (line.fields[f].second == "-") {
                EXPECT_TRUE(v.is_null()) << line.name << " " << FIELDS[f];
                continue;
            }
            std::string from_long;
            ASSERT_TRUE(decode_value(line.fields[f].second, from_long)) << line.fields[f].second;
            ASSERT_FALSE(v.is_null()) << line.name << " " << FIELDS[f];
            EXPECT_EQ(raw_of(v), from_long) << line.name << " " << FIELDS[f];
        }
    }
}

struct SameCase {
    const char *name;
    const char *scenario;  // "" for hostile_strings()
    std::vector<std::string> args;
};

const SameCase same_cases[] = {
    {"hostile_strings", "", {}},
    {"odd_serials", "strings", {}},
    {"ports_hub_and_root_hub", "ports", {"-px"}},
    {"ports_readers", "ports", {}},
    {"narrowed_by_serial", "ports", {"--serial=QL-0001"}},
    {"narrowed_by_port", "ports", {"--port=1-3"}},
    {"unbound_has_no_driver_nor_node", "unbound", {}},
    {"other_vendors", "mixed", {"-v1d6b", "-p2"}},
};

void PrintTo(const SameCase &c, std::ostream *os) { *os << c.name; }

class JsonListing : public ::testing::TestWithParam<SameCase> {};

TEST_P(JsonListing, SaysWhatTheLongListingSays)
{
    const SameCase &c = GetParam();
    const model::Scenario s = c.scenario[0] == '\0' ? hostile_strings() : model::scenario(c.scenario);
    model::UmockdevBus bus(s);
    expect_same_as_long(bus, c.args);
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, JsonListing, ::testing::ValuesIn(same_cases), blackbox::RowName());

// The values themselves, against what the device holds, and kept as UTF-8
// where they are: a parser gives back the device's own text.
TEST(JsonListingValues, AreTheDevicesOwnStrings)
{
    const model::Scenario s = hostile_strings();
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run_args(bus, {"--json"});
    ASSERT_EQ(r.status, 0) << blackbox::describe(r);
    const std::vector<Value> objects = device_objects(r.out);
    ASSERT_EQ(objects.size(), 2U);
    const Value &a = objects[0];
    EXPECT_EQ(a.at("name").string(), "vid_0acd:pid_0520:bus_2:device_6");
    EXPECT_EQ(a.at("port").string(), "2-4");
    EXPECT_EQ(a.at("driver").string(), "usbhid");
    EXPECT_EQ(a.at("hidraw").string(), "/dev/hidraw1");
    // Valid UTF-8 as itself; only the backslash that reads as \x41 and the
    // bytes that are no UTF-8 in the long listing's form.
    EXPECT_EQ(a.at("serial").string(), "q\"b\\s\\x5cx41\x01\t\x1b[0m\x7f");
    EXPECT_EQ(a.at("manufacturer").string(), "caf\xc3\xa9 \xc2\x85 \xe2\x80\xa8 \\xff\\xfe \\xed\\xa0\\x80");
    EXPECT_EQ(a.at("product").string(), "R\\2 \"x\" / \\xc3( \xf0\x9f\x98\x80 end");
    EXPECT_EQ(raw_of(a.at("serial")), s.devices[0].serial);
    EXPECT_EQ(raw_of(a.at("manufacturer")), s.devices[0].manufacturer);
    EXPECT_EQ(raw_of(a.at("product")), s.devices[0].product);
    // The control characters are escaped in the line itself.
    EXPECT_NE(r.out.find("\\u0001\\t\\u001b[0m\\u007f"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\u0085 \\u2028"), std::string::npos) << r.out;

    const Value &b = objects[1];
    for (const char *key : {"serial", "manufacturer", "product"})
        EXPECT_TRUE(b.at(key).is_null()) << key;
}

// A value given back as the manual says finds its device: the serial
// number of each reader, taken from a JSON listing, picks that reader.
TEST(JsonListingValues, SerialGoesBackToSerialOption)
{
    const model::Scenario s = hostile_strings();
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run_args(bus, {"--json"});
    const std::vector<Value> objects = device_objects(r.out);
    ASSERT_FALSE(objects.empty());
    const std::string given = "--serial=" + for_serial_option(objects[0].at("serial").string());
    const blackbox::RunResult narrowed = blackbox::run_args(bus, {given, "--json"});
    EXPECT_EQ(narrowed.status, 0) << blackbox::describe(narrowed);
    const std::vector<Value> one = device_objects(narrowed.out);
    ASSERT_EQ(one.size(), 1U) << narrowed.out;
    EXPECT_EQ(one[0].at("name").string(), objects[0].at("name").string());
}

// A second, independent parser: Python's, strict about UTF-8, reads every
// line as an object with "type" first and the same strings.
TEST(JsonListingValues, PythonReadsTheSameLines)
{
    const model::Scenario s = hostile_strings();
    model::UmockdevBus bus(s);
    const blackbox::RunResult r = blackbox::run_args(bus, {"--json"});
    ASSERT_EQ(r.status, 0) << blackbox::describe(r);
    const blackbox::TempFile out(r.out);
    const std::string script =
        "import json,sys\n"
        "for line in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
        "    o = json.loads(line.decode('utf-8', 'strict'))\n"
        "    assert list(o)[0] == 'type'\n"
        "    print(' '.join(k + '=' + ('-' if v is None else v.encode('utf-8').hex() if isinstance(v, str) "
        "else str(v)) for k, v in o.items()))\n";
    const blackbox::TempFile py(script);
    const std::string cmd = "python3 " + py.path() + " " + out.path();
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        got.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << got;

    std::string expected;
    for (const Value &o : strict_json::parse_lines(r.out)) {
        std::string line;
        for (const auto &m : o.members) {
            std::string v;
            if (m.second.is_null()) {
                v = "-";
            } else if (m.second.kind == Value::Kind::String) {
                for (const char c : m.second.text) {
                    char h[3];
                    std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(c));
                    v += h;
                }
            } else {
                v = m.second.text;
            }
            line += (line.empty() ? "" : " ") + m.first + "=" + v;
        }
        expected += line + "\n";
    }
    EXPECT_EQ(got, expected);
}

// --json over --long, whichever comes first, and nothing on stdout but the
// objects; an argument error prints no JSON at all.
TEST(JsonListingArgs, JsonWinsAndErrorsPrintNoJson)
{
    const model::Scenario &s = model::scenario("ports");
    model::UmockdevBus bus(s);
    const blackbox::RunResult plain = blackbox::run_args(bus, {"--json"});
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--long", "--json"},
                                                 std::vector<std::string>{"--json", "--long"},
                                                 std::vector<std::string>{"--json", "--records"},
                                                 std::vector<std::string>{"-creview_all", "--json", "-l"}}) {
        const blackbox::RunResult r = blackbox::run_args(bus, args);
        EXPECT_EQ(r.status, 0) << blackbox::describe(r);
        EXPECT_EQ(r.out, plain.out) << args[0] << " " << args[1];
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(device_objects(plain.out).size(), 3U);

    struct Bad {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Bad &b : {Bad{{"--json", "-x"}, blackbox::UNKNOWN_PARAMETER},
                         Bad{{"--json", "-creview_all", "--serial=a\\b"}, "Bad value for --serial: a\\b\n"},
                         Bad{{"--json", "-h0x02"}, blackbox::BAD_CMD_FORMAT},
                         Bad{{"--json=1"}, blackbox::UNKNOWN_PARAMETER},
                         Bad{{"--records", "-hzz"}, blackbox::BAD_CMD_FORMAT},
                         Bad{{"--records", "--json", "-creview_all", "--port=1-02"}, "Bad value for --port: 1-02\n"}}) {
        const blackbox::RunResult r = blackbox::run_args(bus, b.args);
        EXPECT_EQ(r.status, 255) << blackbox::describe(r);
        EXPECT_EQ(r.out, "") << b.args[0];
        EXPECT_EQ(r.err, b.err);
    }
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
}

}  // namespace

namespace {

using model::FaultKind;
using model::Op;

const std::vector<std::string> END_KEYS = {"type", "reader", "status", "messages"};
const std::vector<std::string> REPORT_KEYS = {"type", "reader", "report"};

// The report lines of a text run, as a report object writes them: without
// the space after the last byte.
std::vector<std::string> text_reports(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line.size(), 24U) << line;
        lines.push_back(line.substr(0, line.size() - 1));
    }
    return lines;
}

// What a JSON run of an exchange printed: its report objects, then the end
// object, last and once. reader is "" where it must be null.
struct ExchangeObjects {
    std::vector<std::string> reports;
    Value end;
};

ExchangeObjects exchange_objects(const blackbox::RunResult &r, const std::string &reader)
{
    ExchangeObjects x;
    std::vector<Value> lines;
    EXPECT_NO_THROW(lines = strict_json::parse_lines(r.out)) << r.out;
    if (lines.empty()) {
        ADD_FAILURE() << "no end object: " << blackbox::describe(r);
        return x;
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].keys(), REPORT_KEYS) << r.out;
        EXPECT_EQ(lines[i].at("type").string(), "report");
        EXPECT_EQ(lines[i].at("reader").string(), reader);
        x.reports.push_back(lines[i].at("report").string());
    }
    x.end = lines.back();
    EXPECT_EQ(x.end.keys(), END_KEYS) << r.out;
    EXPECT_EQ(x.end.at("type").string(), "end");
    if (reader.empty()) {
        EXPECT_TRUE(x.end.at("reader").is_null()) << r.out;
    } else {
        EXPECT_EQ(x.end.at("reader").string(), reader);
    }
    EXPECT_EQ(x.end.at("messages").kind, Value::Kind::Array);
    return x;
}

// The messages joined, each \xHH read back as its byte: what stderr said.
std::string joined(const Value &messages)
{
    std::string all;
    for (const Value &m : messages.items)
        all += bytes_of_byte_form(m.string());
    return all;
}

// stderr with the time each step line says the turn took as "N": how long
// a run waits depends on the machine's load, not on the run; every other
// byte stays.
std::string turn_waits_as_n(const std::string &err)
{
    static const std::regex waited("^(quodlin: waited )[0-9]+( ms for the turn on )");
    std::string out;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        out += std::regex_replace(err.substr(at, end - at), waited, "$1N$2", std::regex_constants::format_first_only);
        at = end;
    }
    return out;
}

model::Scenario named(const char *name) { return model::scenario(name); }

struct ExchangeCase {
    const char *name;
    model::Scenario scenario;
    std::vector<std::string> args;
    std::string reader;  // "" for null
    int status;
    std::vector<std::string> messages;
};

const std::string R39 = "vid_0acd:pid_0520:bus_3:device_9";
const std::string NO_SUCH = "Device not found: no-such\n";

// Each run twice, on buses alike, with and without --json: the same
// stderr and status, and the same reports.
const ExchangeCase exchange_cases[] = {
    {"good", named("reply"), {"-creview_all"}, R39, 0, {}},
    {"good_through_hidraw", named("reply"), {"--hidraw", "-creview_all"}, R39, 0, {}},
    {"near_misses_of_the_end", named("near_miss"), {"-creview_all"}, R39, 0, {}},
    {"short_reads", named("short_read"), {"-creview_all"}, R39, 0, {}},
    {"read_stalls", model::with_fault(named("reply"), {Op::Read, 1, FaultKind::Status, EPIPE}), {"-creview_all"},
     R39, blackbox::status_of(LIBUSB_ERROR_PIPE), {"fail to read data.\n"}},
    {"write_stalls", model::with_fault(named("reply"), {Op::Write, 0, FaultKind::Status, EPIPE}), {"-creview_all"},
     R39, blackbox::status_of(LIBUSB_ERROR_PIPE), {"fail to write data.\n"}},
    // A message without a line end.
    {"no_driver_to_give_back", named("unbound"), {"-creview_all"}, R39, blackbox::status_of(LIBUSB_ERROR_NOT_FOUND),
     {"Fail to re-attach kernel driver with code -5"}},
    {"no_hidraw_node", named("unbound"), {"--hidraw", "-creview_all"}, R39, blackbox::status_of(LIBUSB_ERROR_NO_DEVICE),
     {"No hidraw node for " + R39 + "\n"}},
    {"not_found", named("reply"), {"-dno-such", "-creview_all"}, "", blackbox::status_of(LIBUSB_ERROR_NO_DEVICE),
     {NO_SUCH}},
    {"not_found_through_hidraw", named("reply"), {"--hidraw", "-dno-such", "-creview_all"}, "",
     blackbox::status_of(LIBUSB_ERROR_NO_DEVICE), {NO_SUCH}},
    {"not_found_by_serial", named("ports"), {"--serial=a\"b", "-creview_all"}, "",
     blackbox::status_of(LIBUSB_ERROR_NO_DEVICE), {"Device not found: vid_0acd:pid_0520 serial=a\\x5cx22b\n"}},
    // A byte that is no UTF-8 is \xHH, a backslash before x and two hex
    // digits \x5c: the selector's own byte and its text never read alike.
    {"selector_byte_not_utf8", named("reply"), {"-d\xff", "-creview_all"}, "",
     blackbox::status_of(LIBUSB_ERROR_NO_DEVICE), {"Device not found: \\xff\n"}},
    {"selector_text_like_a_byte", named("reply"), {"-d\\x41", "-creview_all"}, "",
     blackbox::status_of(LIBUSB_ERROR_NO_DEVICE), {"Device not found: \\x5cx41\n"}},
    {"selector_byte_then_text_like_one", named("reply"), {"-d\xff\\x41", "-creview_all"}, "",
     blackbox::status_of(LIBUSB_ERROR_NO_DEVICE), {"Device not found: \\xff\\x5cx41\n"}},
    {"empty_selector", named("reply"), {"-d", "-creview_all"}, "", 255, {}},
    {"by_port", named("ports"), {"--port=1-2.4", "-creview_all"}, "vid_0acd:pid_0520:bus_1:device_9", 0, {}},
};

void PrintTo(const ExchangeCase &c, std::ostream *os) { *os << c.name; }

class JsonExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(JsonExchange, ReportsThenOneEndWithWhatStderrSaid)
{
    const ExchangeCase &c = GetParam();
    blackbox::RunResult text;
    {
        model::UmockdevBus bus(c.scenario);
        text = blackbox::run_args(bus, c.args);
    }
    model::UmockdevBus bus(c.scenario);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, "--json");
    const blackbox::RunResult r = blackbox::run_args(bus, args);
    ASSERT_TRUE(r.exited) << blackbox::describe(r);
    ASSERT_TRUE(text.exited) << blackbox::describe(text);
    EXPECT_EQ(r.status, c.status) << blackbox::describe(r);
    EXPECT_EQ(text.status, c.status) << blackbox::describe(text);
    EXPECT_EQ(r.err, text.err);
    const ExchangeObjects x = exchange_objects(r, c.reader);
    EXPECT_EQ(x.reports, text_reports(text.out));
    // As they were read, from whichever reader it was.
    std::vector<std::string> reports;
    for (std::size_t i = 0; i < c.scenario.devices.size(); ++i)
        for (const model::Bytes &b : bus.trace(i).get_reports())
            reports.push_back(text_reports(blackbox::report_line(b)).at(0));
    EXPECT_EQ(x.reports, reports);
    if (x.end.kind != Value::Kind::Object)
        return;
    EXPECT_EQ(x.end.at("status").integer(), c.status);
    std::vector<std::string> messages;
    for (const Value &m : x.end.at("messages").items)
        messages.push_back(m.string());
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(joined(x.end.at("messages")), r.err);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonExchange, ::testing::ValuesIn(exchange_cases), blackbox::RowName());

struct StopCase {
    const char *name;
    int sig;
    bool hidraw;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

// Every signal sent to end a program is a stop as SIGINT is: SIGQUIT
// (Ctrl-\ at a terminal), SIGALRM (timeout -s ALRM), a job's CPU and file
// size limits, and the rest.
const StopCase stop_cases[] = {
    {"sigint", SIGINT, false},       {"sigterm", SIGTERM, false},
    {"sighup", SIGHUP, false},       {"sigpipe_from_outside", SIGPIPE, false},
    {"sigquit", SIGQUIT, false},     {"sigalrm", SIGALRM, false},
    {"sigusr1", SIGUSR1, false},     {"sigusr2", SIGUSR2, false},
    {"sigvtalrm", SIGVTALRM, false}, {"sigprof", SIGPROF, false},
    {"sigxcpu", SIGXCPU, false},     {"sigxfsz", SIGXFSZ, false},
    {"sigio", SIGIO, false},         {"sigpwr", SIGPWR, false},
    {"sigterm_through_hidraw", SIGTERM, true}, {"sigquit_through_hidraw", SIGQUIT, true},
};

// No core file for the signals whose default action dumps one (SIGQUIT,
// SIGXCPU, SIGXFSZ): the run still dies of the signal, which is what the
// shell sees.
struct NoCoreFiles {
    rlimit before{};
    NoCoreFiles()
    {
        ::getrlimit(RLIMIT_CORE, &before);
        rlimit none = before;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &none);
    }
    NoCoreFiles(const NoCoreFiles &) = delete;
    NoCoreFiles &operator=(const NoCoreFiles &) = delete;
    ~NoCoreFiles() { ::setrlimit(RLIMIT_CORE, &before); }
};

class JsonStopped : public ::testing::TestWithParam<StopCase> {};

// A stop: the reports read, then the end object with 128 + the signal,
// written before the signal ends the run.
TEST_P(JsonStopped, EndSaysTheSignalsStatusThenTheSignalEndsTheRun)
{
    const StopCase &c = GetParam();
    const NoCoreFiles no_core;
    model::UmockdevBus bus(model::scenario("endless"));
    blackbox::RunOptions opt;
    opt.args = {"--json", "-creview_all"};
    if (c.hidraw)
        opt.args.push_back("--hidraw");
    opt.signals_after = {{5, c.sig}};
    const blackbox::RunResult r = blackbox::run(bus, opt);
    EXPECT_FALSE(r.exited) << blackbox::describe(r);
    EXPECT_EQ(r.signal, c.sig);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(bus.driver_now(), "usbhid");
    const ExchangeObjects x = exchange_objects(r, R39);
    EXPECT_GE(x.reports.size(), 5U);
    std::vector<std::string> read;
    for (const model::Bytes &b : bus.trace().get_reports())
        read.push_back(text_reports(blackbox::report_line(b)).at(0));
    EXPECT_EQ(x.reports, read);
    if (x.end.kind != Value::Kind::Object)
        return;
    EXPECT_EQ(x.end.at("status").integer(), 128 + c.sig);
    EXPECT_TRUE(x.end.at("messages").items.empty());
}

INSTANTIATE_TEST_SUITE_P(BySignal, JsonStopped, ::testing::ValuesIn(stop_cases), blackbox::RowName());

// With --verbose the step lines are on stderr too, and so in the end
// object's messages, in their place among the others.
TEST(JsonVerbose, StepLinesAmongTheMessages)
{
    for (const model::Scenario &s :
         {named("reply"), named("unbound"), model::with_fault(named("reply"), {Op::Read, 1, FaultKind::Status, EPIPE})}) {
        blackbox::RunResult text;
        {
            model::UmockdevBus bus(s);
            text = blackbox::run_args(bus, {"--verbose", "-creview_all"});
        }
        model::UmockdevBus bus(s);
        const blackbox::RunResult r = blackbox::run_args(bus, {"--verbose", "--json", "-creview_all"});
        EXPECT_EQ(r.status, text.status) << blackbox::describe(r);
        EXPECT_EQ(turn_waits_as_n(r.err), turn_waits_as_n(text.err));
        EXPECT_NE(r.err.find("quodlin: "), std::string::npos) << r.err;
        const ExchangeObjects x = exchange_objects(r, R39);
        if (x.end.kind == Value::Kind::Object) {
            EXPECT_EQ(joined(x.end.at("messages")), r.err);
            EXPECT_GT(x.end.at("messages").items.size(), 1U);
        }
    }
}

// Output that cannot be written is said as without --json, once, record
// lines and objects included.
TEST(JsonOutputError, SaidOnceAsWithoutJson)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--json"}, std::vector<std::string>{"--json", "-creview_all"},
          std::vector<std::string>{"--records", "-creview_all"},
          std::vector<std::string>{"--records", "--json", "-creview_all"}}) {
        model::UmockdevBus bus(model::scenario("reply"));
        blackbox::RunOptions opt;
        opt.args = args;
        opt.stdout_path = "/dev/full";
        const blackbox::RunResult r = blackbox::run(bus, opt);
        EXPECT_TRUE(r.exited) << blackbox::describe(r);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Cannot write output: No space left on device\n");
        EXPECT_EQ(bus.driver_now(), "usbhid");
    }
}

}  // namespace
