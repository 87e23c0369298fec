// The driver's notes about a working port, through the worksheet functions: bytes sent that are flow
// characters on a port with XON/XOFF (once a port), and a receive queue found full (once per filling).
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Value;

class PortNotesTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        device = Device("TEST1");
        kv::comm::TakeNotes();
    }
    static std::vector<std::string> Notes() {
        std::vector<std::string> lines;
        for (const kv::comm::Note& note : kv::comm::TakeNotes()) lines.push_back(kv::comm::NoteLine(note));
        return lines;
    }
    Value Send(int16_t id, const std::string& text) { return Call("SendCom", {Value::Integer(id), Value::Text(text)}); }

    std::shared_ptr<kv::comm::ScriptedDevice> device;
};

std::string FlowNote(const std::string& which) {
    return "port 0 (TEST1): the bytes sent hold " + which +
           " on this port (XON/XOFF is on): the peer may take them for flow control, not data; binary data needs "
           "xon=off in the mode text (COM1:9600,n,8,1,xon=off)";
}

TEST_F(PortNotesTest, FlowCharactersSentAreToldOnceAPortWhileXonXoffIsOn) {
    struct Case {
        const char* mode;
        std::vector<std::string> sent;  // one SendCom each, in escapes
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"TEST1:9600,n,8,1", {"plain text\\r\\n"}, {}},
        {"TEST1:9600,n,8,1", {"a\\x13b"}, {FlowNote("0x13 (XOFF), a flow character")}},
        {"TEST1:9600,n,8,1", {"\\x11"}, {FlowNote("0x11 (XON), a flow character")}},
        {"TEST1:9600,n,8,1", {"\\x13\\x11"}, {FlowNote("0x11 (XON) and 0x13 (XOFF), flow characters")}},
        // Once a port: binary data sends them again and again.
        {"TEST1:9600,n,8,1", {"ab", "\\x13", "\\x11\\x13", "\\x13"}, {FlowNote("0x13 (XOFF), a flow character")}},
        {"TEST1: baud=9600 xon=on", {"\\x13"}, {FlowNote("0x13 (XOFF), a flow character")}},
        // XON/XOFF off: they are data like any other byte.
        {"TEST1:9600,n,8,1,xon=off", {"a\\x13b", "\\x11"}, {}},
        {"TEST1: baud=9600 xon=off", {"\\x13"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + std::string(" ") + c.sent.front());
        int16_t id = Open(c.mode);
        for (const std::string& text : c.sent) EXPECT_FALSE(Send(id, text).IsError(xlerrValue));
        EXPECT_EQ(Notes(), c.notes);
        EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
    }
    EXPECT_TRUE(boxes.empty());
}

// A file's bytes are told the same way, and a port opened again is a port of its own.
TEST_F(PortNotesTest, SendFromFileTellsTheFlowCharactersOfTheFile) {
    std::string file = TempPath("frame.bin");
    kv::test::WriteFile(file, std::string("\x01\x03\x00\x13\x00\x02", 6));
    for (int round = 0; round < 2; ++round) {
        int16_t id = Open("TEST1:9600,n,8,1");
        EXPECT_EQ(Call("SendFromFile", {Value::Integer(id), Value::Text(file)}), Value::Number(6));
        EXPECT_EQ(Notes(), std::vector<std::string>{FlowNote("0x13 (XOFF), a flow character")}) << round;
        EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
    }
    int16_t id = Open("TEST1:9600,n,8,1,xon=off");
    EXPECT_EQ(Call("SendFromFile", {Value::Integer(id), Value::Text(file)}), Value::Number(6));
    EXPECT_TRUE(Notes().empty());
    EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
}

// The receive queue found full: the device is held back and what is read is old. Told once per
// filling: again only once the queue was found drained to the XON limit (512 as OpenMode sets it).
TEST_F(PortNotesTest, AFullReceiveQueueIsToldOncePerFilling) {
    const std::string full =
        "port 0 (TEST1): the receive queue is full (2048 bytes): the device is held back, and what a read returns "
        "now is old; read the port more often, or empty the queue (FlushInQue) before a query";
    int16_t id = Open("TEST1:9600,n,8,1");
    struct Step {
        int inQue;  // what the device reports
        bool told;
    };
    const std::vector<Step> steps = {
        {100, false}, {2047, false}, {2048, true},  {2048, false}, {1500, false}, {2048, false},
        {513, false}, {2048, false}, {512, false},  {2048, true},  {0, false},    {2048, true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        device->ReportInQue(steps[i].inQue);
        EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(steps[i].inQue)) << i;
        EXPECT_EQ(Notes(), steps[i].told ? std::vector<std::string>{full} : std::vector<std::string>{}) << "step " << i;
    }
    device->ReportInQue(-1);
    EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(0));
    // A reading function polls the queue too: a ReadCom that meets a full queue tells it.
    device->Arrive(std::string(2048, 'x'));
    Call("ComTimeOut", {Value::Number(10)});
    EXPECT_FALSE(Call("ReadCom", {Value::Integer(id), Value::Number(1)}).IsError(xlerrValue));
    EXPECT_EQ(Notes(), std::vector<std::string>{full});
    EXPECT_EQ(Call("FlushInQue", {Value::Integer(id)}), Value::Number(0));
    EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
