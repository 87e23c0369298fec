// Names of network ports, and the port map that reaches them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/portmap.h"
#include "platform/comm.h"
#include "platform/comm/backend.h"
#include "platform/comm/netname.h"

namespace {

using kv::comm::NetName;

// Port and kind have defaults so that a refused row gives three values only; an accepted row adds
// its port, and its kind when that is raw TCP.
struct NameCase {
    std::string name;
    bool ok;
    std::string hostOrWhy;  // the host when ok, a part of the reason otherwise
    uint16_t port = 0;
    NetName::Kind kind = NetName::Kind::Rfc2217;
};

// Each row goes through ParseNetName and DeviceNameProblem, which must agree; a refused one is
// also mapped and opened, to show that the driver turns it down as well.
TEST(NetNames, AreParsedStrictly) {
    // The rows sit on both sides of the limits: ports 1 and 65535 pass, 0 and 65536 do not. The
    // twenty-digit port is more than 64 bits hold, and must be refused as out of range, not
    // wrapped into a valid number.
    const std::vector<NameCase> cases = {
        {"rfc2217://192.0.2.7:2217", true, "192.0.2.7", 2217},
        {"RFC2217://meter.lab-1.example:7000", true, "meter.lab-1.example", 7000},
        {"socket://localhost:65535", true, "localhost", 65535, NetName::Kind::Raw},
        {"rfc2217://[::1]:4000", true, "::1", 4000},
        {"socket://[2001:db8::7]:1", true, "2001:db8::7", 1, NetName::Kind::Raw},
        {"rfc2217://host", false, "port is missing"},
        {"rfc2217://host:", false, "port is missing"},
        {"rfc2217://:2217", false, "host is missing"},
        {"rfc2217://host:0", false, "not a number from 1 to 65535"},
        {"rfc2217://host:65536", false, "not a number from 1 to 65535"},
        {"rfc2217://host:99999999999999999999", false, "not a number from 1 to 65535"},
        {"rfc2217://host:22x", false, "not a number"},
        {"rfc2217://host:2217/path", false, "not a number"},
        {"rfc2217://::1:4000", false, "brackets"},
        {"rfc2217://[::1:4000", false, "closing ']'"},
        {"rfc2217://[1.2.3.4]:4000", false, "not an IPv6 address"},
        {"rfc2217://[fe80::1%eth0]:4000", false, "not an IPv6 address"},
        {"rfc2217://[]:4000", false, "not an IPv6 address"},
        {"rfc2217://ho st:4000", false, "character"},
        {"socket://h\x1b[2J:4000", false, "character"},
        {"rfc2217://" + std::string(254, 'a') + ":1", false, "too long"},
    };
    for (const NameCase& c : cases) {
        std::string why;
        std::optional<NetName> parsed = kv::comm::ParseNetName(c.name, &why);
        // Fatal, because the checks below dereference `parsed` whenever the row expects a name.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.name << ": " << why;
        // Holds for refused rows too: a malformed network name still counts as one, so it gets a
        // reason of its own and does not pass for a device path.
        EXPECT_TRUE(kv::comm::IsNetName(c.name)) << c.name;
        if (c.ok) {
            EXPECT_EQ(parsed->host, c.hostOrWhy) << c.name;
            EXPECT_EQ(parsed->port, c.port) << c.name;
            EXPECT_EQ(parsed->kind, c.kind) << c.name;
            EXPECT_EQ(kv::comm::DeviceNameProblem(c.name), "") << c.name;
        } else {
            EXPECT_NE(why.find(c.hostOrWhy), std::string::npos) << c.name << ": " << why;
            EXPECT_EQ(kv::comm::DeviceNameProblem(c.name), why) << c.name;
            // A malformed name is never opened.
            kv::comm::MapDevice("NETBAD", c.name);
            // IE_BADID tells a name that cannot be used from a well-formed one whose server cannot
            // be reached, which gives IE_HARDWARE.
            EXPECT_EQ(OpenComm("NETBAD", 2048, 256), IE_BADID) << c.name;
            kv::comm::MapDevice("NETBAD", "");
        }
    }
    EXPECT_FALSE(kv::comm::IsNetName("/dev/ttyUSB0"));
    EXPECT_FALSE(kv::comm::IsNetName("telnet://host:23"));
    EXPECT_EQ(kv::comm::DeviceNameProblem("/dev/ttyUSB0"), "");
    EXPECT_EQ(kv::comm::NetworkKind("socket://h:1"), "raw TCP");
    EXPECT_EQ(kv::comm::NetworkKind("rfc2217://h:1"), "RFC 2217");
    EXPECT_EQ(kv::comm::NetworkKind("LOOP1"), "");
}

TEST(PortMap, ParsesEntriesAndNamesTheMalformedOne) {
    std::string error;
    // The blanks around the first entry are trimmed and the empty entries left by ";;" are
    // skipped, so two entries remain, in the order written.
    auto map = kv::host::ParsePortMap(" METER=rfc2217://192.0.2.7:2217 ;COM3=/dev/ttyUSB0;;", &error);
    ASSERT_TRUE(map) << error;
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ((*map)[0].name, "METER");
    EXPECT_EQ((*map)[0].device, "rfc2217://192.0.2.7:2217");
    EXPECT_EQ((*map)[1].name, "COM3");
    EXPECT_EQ((*map)[1].device, "/dev/ttyUSB0");

    // The second string is a part of the error expected. In the last row a good entry comes first:
    // one bad entry still refuses the whole text, and the error quotes that entry with the reason
    // its network name was refused.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"METER", "malformed entry 'METER': it wants NAME=DEVICE"},
        {"=LOOP1", "malformed entry '=LOOP1': the name before '=' is missing"},
        {"A:B=LOOP1", "cannot hold ':'"},
        {"COM1=", "malformed entry 'COM1=': the device after '=' is missing"},
        {"COM1=LOOP1;METER=rfc2217://h", "malformed entry 'METER=rfc2217://h': the port is missing"},
    };
    for (const auto& [text, part] : bad) {
        EXPECT_FALSE(kv::host::ParsePortMap(text, &error)) << text;
        EXPECT_NE(error.find(part), std::string::npos) << text << ": " << error;
    }
}

TEST(PortMap, ComesFromTheEnvironment) {
    std::string error;
    // The variable may be set where the tests run; unset, it must give an empty map and no error.
    unsetenv(kv::host::kPortMapVariable);
    auto none = kv::host::PortMapFromEnvironment(&error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    setenv(kv::host::kPortMapVariable, "X=socket://127.0.0.1:x", 1);
    EXPECT_FALSE(kv::host::PortMapFromEnvironment(&error));
    // rfind from position 0 matches at the start only, so the message has to begin with the
    // variable's name.
    EXPECT_EQ(error.rfind("KORVANE_PORTS: malformed entry 'X=socket://127.0.0.1:x'", 0), 0u) << error;
    setenv(kv::host::kPortMapVariable, "NETMAPPED=LOOP4", 1);
    auto map = kv::host::PortMapFromEnvironment(&error);
    // Unset before the assertion, so that a failure here leaves nothing in the environment for
    // later tests.
    unsetenv(kv::host::kPortMapVariable);
    ASSERT_TRUE(map);
    kv::host::ApplyPortMap(*map);
    // Mapped in capitals and looked up in small letters: case does not matter in a port's name.
    EXPECT_EQ(kv::comm::ResolveDevice("netmapped"), "LOOP4");
    kv::comm::MapDevice("NETMAPPED", "");
}

}  // namespace
