// xlsheet and the port map: KORVANE_PORTS and --port, a malformed entry named, network ports listed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/cli/run.h"
#include "tests/net/harness.h"

namespace kv::test {
namespace {

// Runs the xlsheet command through RunXlsheet with port names mapped by KORVANE_PORTS, by --port
// or by both, then checks exit status, stdout and stderr. Sheets go in as text of the form "A1:
// =formula", and cell results are looked for in stdout in the same "A1: value" form. The
// environment variable is the state the tests share, so the fixture clears it after each one.
class PortMapCli : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("KORVANE_PORTS"); }
};

TEST_F(PortMapCli, AMalformedEntryIsAUsageErrorThatNamesIt) {
    struct Case {
        std::string environment;
        std::vector<std::string> args;
        std::string err;
    };
    // The first two cases put the bad entry in the environment, the third in --port. In the
    // second, GOOD=LOOP1 is well formed, so the message has to pick out BAD alone.
    const std::vector<Case> cases = {
        {"METER=rfc2217://127.0.0.1", {"-"}, "KORVANE_PORTS: malformed entry 'METER=rfc2217://127.0.0.1': the port is missing"},
        {"GOOD=LOOP1;BAD", {"--list-ports"}, "KORVANE_PORTS: malformed entry 'BAD'"},
        {"", {"--port", "METER=socket://[::1:80", "-"}, "--port METER=socket://[::1:80: the IPv6 address has no closing ']'"},
    };
    for (const Case& c : cases) {
        // An empty environment means the variable is unset. The third case needs this:
        // GOOD=LOOP1;BAD from the case before would otherwise still be in place.
        if (c.environment.empty()) {
            unsetenv("KORVANE_PORTS");
        } else {
            setenv("KORVANE_PORTS", c.environment.c_str(), 1);
        }
        Outcome run = RunXlsheet(c.args, "A1: =ComTimeOut(5)\n");
        EXPECT_EQ(run.status, 2) << c.environment;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // A1 would print a line if the sheet ran, so empty output shows that the bad entry stopped
        // it first.
        EXPECT_EQ(run.out, "") << c.environment;
    }
}

TEST_F(PortMapCli, TheEnvironmentMapsNamesAndPortOverridesIt) {
    setenv("KORVANE_PORTS", "DEV1=LOOP2;DEV2=LOOP3", 1);
    // DEV1 is LOOP2 from the environment; --port makes DEV2 LOOP5. Sending to DEV1 and reading LOOP2's
    // echo shows the first; opening LOOP5 while DEV2 is open shows the second (the same device twice).
    Outcome run = RunXlsheet({"--port", "dev2=LOOP5", "--test-clock", "0:1", "-"},
                             "A1: =OpenMode(\"DEV1:9600,n,8,1\")\n"
                             "A2: =SendCom(A1, \"x\")\n"
                             "A3: =ReadCom(A1, 1)\n"
                             "A4: =OpenMode(\"DEV2:9600,n,8,1\")\n"
                             "A5: =OpenMode(\"LOOP5:9600,n,8,1\")\n"
                             "A6: =CloseCom(A1)\n"
                             "A7: =CloseCom(A4)\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("A3: \"x\"\n"), std::string::npos) << run.out;
    // DEV2 opens while A1's port is still open, hence 1. A5 fails because DEV2 already holds
    // LOOP5; had DEV2 stayed on LOOP3, A5 would have opened.
    EXPECT_NE(run.out.find("A4: 1\nA5: #VALUE!\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("The device is already open!"), std::string::npos) << run.err;
}

TEST_F(PortMapCli, ListPortsShowsTheMappedNetworkPorts) {
    setenv("KORVANE_PORTS", "METER=rfc2217://192.0.2.7:2217;COM3=/dev/ttyUSB0;PLC=socket://[::1]:4001", 1);
    // The lower-case plc replaces the environment's PLC, and PUMP gets the same address, so one
    // line must list both names.
    Outcome run = RunXlsheet({"--list-ports", "--port", "plc=socket://127.0.0.1:4002", "--port", "PUMP=socket://127.0.0.1:4002"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\nrfc2217://192.0.2.7:2217  (network, RFC 2217; opened by METER)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nsocket://127.0.0.1:4002  (network, raw TCP; opened by PLC, PUMP)\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("[::1]:4001"), std::string::npos) << run.out;  // overridden
    // Without --port, only the environment's mappings apply here.
    Outcome json = RunXlsheet({"--list-ports", "--json"});
    EXPECT_NE(json.out.find(R"({"port":"rfc2217://192.0.2.7:2217","kind":"network","protocol":"RFC 2217","names":["METER"]})"),
              std::string::npos)
        << json.out;
}

// The add-in's boxes are fixed texts; the host's note after them says what the network said.
TEST_F(PortMapCli, ARefusedConnectionIsExplainedBeforeTheBoxes) {
    std::string port = std::to_string(ClosedPort());
    Outcome run = RunXlsheet({"--port", "METER=socket://127.0.0.1:" + port, "-"}, "A1: =OpenMode(\"METER:9600,n,8,1\")\n");
    // A refused connection is a cell's result, not a usage error, so the status stays 0.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "A1: #VALUE!\n");
    std::size_t box = run.err.find("The Hardware is unavailable (locked by another device)!");
    std::size_t note = run.err.find("xlsheet: METER: mapped to socket://127.0.0.1:" + port + ": 127.0.0.1 port " + port +
                                    " refused the connection (nothing listens there)");
    // npos is the largest size_t, so without this check a missing box would satisfy the order test
    // below.
    EXPECT_NE(box, std::string::npos) << run.err;
    EXPECT_NE(note, std::string::npos) << run.err;
    EXPECT_LT(note, box) << run.err;
}

}  // namespace
}  // namespace kv::test
