// SPDX-License-Identifier: MIT
// --json as a script reads it: every line one JSON object that a strict
// parser takes, its keys in their order with "type" first, and every value
// the same as --long shows and the device holds, hostile strings and all.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "cases.h"
#include "criteria.h"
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
                         Bad{{"--json=1"}, blackbox::UNKNOWN_PARAMETER}}) {
        const blackbox::RunResult r = blackbox::run_args(bus, b.args);
        EXPECT_EQ(r.status, 255) << blackbox::describe(r);
        EXPECT_EQ(r.out, "") << b.args[0];
        EXPECT_EQ(r.err, b.err);
    }
    EXPECT_FALSE(blackbox::any_opened(bus, s.devices.size()));
}

}  // namespace
