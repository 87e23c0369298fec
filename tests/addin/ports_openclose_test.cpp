// OpenMode and CloseCom through the host, on scripted devices: how the mode text is split, the flow
// control set over what BuildCommDCB filled, every failure with its boxes, that no failure leaves a
// port open, and that the host window is fetched on every OpenMode.
#include <string>
#include <vector>

#include "platform/comm.h"
#include "tests/support/fixture.h"

namespace {

using kv::host::Arg;
using kv::host::Value;
using kv::test::RecordedBox;

constexpr uint16_t Exclamation = 0x30;

// Every field of two DCBs, so that a field OpenMode should have left alone shows by name.
void ExpectSameDcb(const DCB& got, const DCB& want) {
    EXPECT_EQ(got.Id, want.Id);
    EXPECT_EQ(got.BaudRate, want.BaudRate);
    EXPECT_EQ(got.ByteSize, want.ByteSize);
    EXPECT_EQ(got.Parity, want.Parity);
    EXPECT_EQ(got.StopBits, want.StopBits);
    EXPECT_EQ(got.RlsTimeout, want.RlsTimeout);
    EXPECT_EQ(got.CtsTimeout, want.CtsTimeout);
    EXPECT_EQ(got.DsrTimeout, want.DsrTimeout);
    EXPECT_EQ(got.fBinary, want.fBinary);
    EXPECT_EQ(got.fRtsDisable, want.fRtsDisable);
    EXPECT_EQ(got.fParity, want.fParity);
    EXPECT_EQ(got.fOutxCtsFlow, want.fOutxCtsFlow);
    EXPECT_EQ(got.fOutxDsrFlow, want.fOutxDsrFlow);
    EXPECT_EQ(got.fXonChosen, want.fXonChosen);
    EXPECT_EQ(got.fDummy, want.fDummy);
    EXPECT_EQ(got.fDtrDisable, want.fDtrDisable);
    EXPECT_EQ(got.fOutX, want.fOutX);
    EXPECT_EQ(got.fInX, want.fInX);
    EXPECT_EQ(got.fPeChar, want.fPeChar);
    EXPECT_EQ(got.fNull, want.fNull);
    EXPECT_EQ(got.fChEvt, want.fChEvt);
    EXPECT_EQ(got.fDtrflow, want.fDtrflow);
    EXPECT_EQ(got.fRtsflow, want.fRtsflow);
    EXPECT_EQ(got.fDsrSensitivity, want.fDsrSensitivity);
    EXPECT_EQ(got.XonChar, want.XonChar);
    EXPECT_EQ(got.XoffChar, want.XoffChar);
    EXPECT_EQ(got.XonLim, want.XonLim);
    EXPECT_EQ(got.XoffLim, want.XoffLim);
    EXPECT_EQ(got.PeChar, want.PeChar);
    EXPECT_EQ(got.EofChar, want.EofChar);
    EXPECT_EQ(got.EvtChar, want.EvtChar);
    EXPECT_EQ(got.TxDelay, want.TxDelay);
}

// What OpenMode should hand SetCommState: BuildCommDCB's answer for the text, with flow control.
DCB FlowControlled(const std::string& mode, int16_t comId) {
    DCB dcb{};
    EXPECT_GE(BuildCommDCB(mode.c_str(), &dcb), 0) << mode;
    dcb.Id = static_cast<uint8_t>(comId);
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 512;
    dcb.XoffLim = 1024;
    return dcb;
}

class OpenModeTest : public kv::test::AddinTest {
protected:
    Value OpenMode(const Value& mode) { return Call("OpenMode", {mode}); }
    Value OpenMode(const std::string& mode) { return OpenMode(Value::Text(mode)); }
    Value CloseCom(const Value& comId) { return Call("CloseCom", {comId}); }
    RecordedBox Box(const std::string& caption, const std::string& text) const {
        return {host.Window(), caption, text, Exclamation};
    }
    std::vector<int16_t> HostFunctions() const {
        std::vector<int16_t> functions;
        for (const auto& call : host.Calls()) functions.push_back(call.function);
        return functions;
    }
};

TEST_F(OpenModeTest, OpensWithFlowControlOverWhatBuildCommDCBFilled) {
    // The handshake 'p' sets flags beside fOutX and fInX in BuildCommDCB: they stay as it set them.
    const char* const modes[] = {"TEST1:9600,n,8,1", "TEST1:1200,e,7,2", "test1:19200,o,8,1", "TEST1",
                                 "TEST1:9600,n,8,1,p"};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        auto device = Device("TEST1");
        boxes.clear();
        Value id = OpenMode(mode);
        ASSERT_EQ(id, Value::Integer(0));  // the lowest free ComID: 0 is a port like any other
        EXPECT_TRUE(device->IsOpen());
        EXPECT_EQ(device->ReceiveQueueSize(), 2048);
        EXPECT_EQ(device->TransmitQueueSize(), 256);
        ASSERT_EQ(device->States().size(), 1u);
        ExpectSameDcb(device->States()[0], FlowControlled(mode, 0));
        EXPECT_TRUE(boxes.empty());

        EXPECT_EQ(CloseCom(Value::Integer(0)), Value::Integer(0));
        EXPECT_EQ(device->Closes(), 1);
        EXPECT_TRUE(kv::comm::OpenPorts().empty());
    }
}

// XON/XOFF both ways unless the text chose with xon=: then its choice holds (off for binary data).
TEST_F(OpenModeTest, AModeTextThatSaysXonIsObeyed) {
    const struct {
        const char* mode;
        unsigned flow;  // fOutX and fInX as SetCommState gets them
    } cases[] = {
        {"TEST1: baud=9600 parity=N data=8 stop=1 xon=off", 0},
        {"TEST1:xon=OFF octs=on", 0},
        {"TEST1:115200,n,8,1,xon=off", 0},
        {"TEST1:9600,e,7,1,xon=on", 1},
        {"TEST1: baud=9600 xon=on", 1},
        {"TEST1: baud=9600 parity=E", 1},
        {"TEST1:9600,n,8,1,x", 1},
        {"TEST1:9600,n,8,1,p", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto device = Device("TEST1");
        ASSERT_EQ(OpenMode(c.mode), Value::Integer(0));
        ASSERT_EQ(device->States().size(), 1u);
        DCB want = FlowControlled(c.mode, 0);
        want.fOutX = c.flow;
        want.fInX = c.flow;
        ExpectSameDcb(device->States()[0], want);
        EXPECT_EQ(CloseCom(Value::Integer(0)), Value::Integer(0));
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(OpenModeTest, TheDcbNamesThePortByItsComID) {
    auto first = Device("TEST1");
    auto second = Device("TEST2");
    EXPECT_EQ(Open("TEST1:9600,n,8,1"), 0);
    EXPECT_EQ(Open("TEST2:2400,n,8,1"), 1);
    ASSERT_EQ(second->States().size(), 1u);
    ExpectSameDcb(second->States()[0], FlowControlled("TEST2:2400,n,8,1", 1));
    EXPECT_EQ(kv::comm::OpenPorts(), (std::vector<int16_t>{0, 1}));
    EXPECT_EQ(CloseCom(Value::Integer(1)), Value::Integer(0));
    EXPECT_EQ(CloseCom(Value::Integer(0)), Value::Integer(0));
    EXPECT_EQ(first->Closes(), 1);
    EXPECT_EQ(second->Closes(), 1);
}

TEST_F(OpenModeTest, ConvertsTheTextGetsTheWindowAndHandsTheTextBack) {
    Device("TEST1");
    host.ClearCalls();
    EXPECT_EQ(OpenMode("TEST1:9600,n,8,1"), Value::Integer(0));
    ASSERT_EQ(host.Calls().size(), 3u);
    EXPECT_EQ(host.Calls()[0].function, xlCoerce);
    EXPECT_EQ(host.Calls()[0].args, (std::vector<Value>{Value::Text("TEST1:9600,n,8,1"), Value::Integer(2)}));
    EXPECT_EQ(host.Calls()[1].function, xlGetHwnd);
    EXPECT_TRUE(host.Calls()[1].withResult);
    EXPECT_TRUE(host.Calls()[1].args.empty());
    EXPECT_EQ(host.Calls()[2].function, xlFree);
    EXPECT_EQ(host.Calls()[2].args, (std::vector<Value>{Value::Text("TEST1:9600,n,8,1")}));
    EXPECT_EQ(host.TextsOutstanding(), 0u);
}

TEST_F(OpenModeTest, AnyArgumentTheHostGivesAsTextNamesTheDevice) {
    auto numbered = Device("123");
    EXPECT_EQ(OpenMode(Value::Number(123)), Value::Integer(0));
    EXPECT_TRUE(numbered->IsOpen());

    auto device = Device("TEST1");
    host.SetCell("A1", Value::Text("TEST1:4800,n,8,1"));
    EXPECT_EQ(Call("OpenMode", {Arg::Ref("A1")}), Value::Integer(1));
    ASSERT_EQ(device->States().size(), 1u);
    EXPECT_EQ(device->States()[0].BaudRate, 4800u);
}

// The refusal of BuildCommDCB (of settings it cannot parse) shows the whole text and the device
// name, so it tells how the text was split; the device's Opens and Closes tell which device OpenComm
// got.
TEST_F(OpenModeTest, DeviceNameEndsAtTheFirstColonAndTheWholeTextIsTheMode) {
    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KZP45-if00-port0";
    struct Case {
        std::string device;
        std::string text;
    };
    const Case cases[] = {
        {"TEST1", "TEST1:9600,q,8,1"},
        {"TEST1", "TEST1:9600:n:8"},  // several ':' end the name at the first
        {"TEST1", "TEST1:baud="},
        {"PORT A", "PORT A: 96OO"},
        {byId, byId + ":115200,n,8,1,z"},  // a long name is not cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto device = Device(c.device);
        boxes.clear();
        EXPECT_TRUE(OpenMode(c.text).IsError(xlerrValue));
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box(
                             "BuildCommDCB", "Cannot Build Initialization String: " + c.text + " \n for: " + c.device)}));
        EXPECT_EQ(device->Opens(), 1);
        EXPECT_EQ(device->Closes(), 1);  // the port it opened is closed again
        EXPECT_TRUE(device->States().empty());
        EXPECT_TRUE(kv::comm::OpenPorts().empty());
    }
}

TEST_F(OpenModeTest, ALongDeviceNameOpens) {
    const std::string name = "/dev/serial/by-path/" + std::string(200, 'p');
    auto device = Device(name);
    EXPECT_EQ(OpenMode(name + ":9600,n,8,1"), Value::Integer(0));
    EXPECT_TRUE(device->IsOpen());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(OpenModeTest, EachOpenCommRefusalShowsWhatFailedAndWhy) {
    const std::string mode = "TEST1:9600,n,8,1";
    const std::string opening = "Cannot open Communications to: TEST1";
    struct Case {
        int16_t code;
        std::string reason;
    };
    const Case cases[] = {
        {-1, "The Device identifier (TEST1) is invalid or unsupported!"},
        {-2, "The device is already open!"},
        {-3, "The device is not open!"},
        {-4, "The function cannot allocate the queues!"},
        {-5, "The default parameters are in error!"},
        {-6, opening},
        {-7, opening},
        {-9, opening},
        {-10, "The Hardware is unavailable (locked by another device)!"},
        {-11, "The specified byte size is invalid (I don't know what this means!)\n"},
        {-12, "The Device's Baud Rate (TEST1:9600,n,8,1) is Unsupported"},
        {-13, opening},
        {-32768, opening},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto device = Device("TEST1");
        device->ForceOpen(c.code);
        boxes.clear();
        host.ClearCalls();
        EXPECT_TRUE(OpenMode(mode).IsError(xlerrValue));
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("OpenComm", opening), Box("Reason for Error", c.reason)}));
        EXPECT_EQ(device->Closes(), 0);  // nothing was opened, so nothing is closed
        EXPECT_TRUE(device->States().empty());
        EXPECT_TRUE(kv::comm::OpenPorts().empty());
        EXPECT_EQ(HostFunctions(), (std::vector<int16_t>{xlCoerce, xlGetHwnd, xlFree}));
    }
}

TEST_F(OpenModeTest, TheDriversOwnRefusalsOfTheName) {
    // An empty device part still goes to OpenComm, which knows no such device.
    EXPECT_TRUE(OpenMode(":9600,n,8,1").IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{
                         Box("OpenComm", "Cannot open Communications to: "),
                         Box("Reason for Error", "The Device identifier () is invalid or unsupported!")}));

    // A device already open: the driver says so, and the port of the first OpenMode stays open.
    auto device = Device("TEST1");
    EXPECT_EQ(Open("TEST1:9600,n,8,1"), 0);
    boxes.clear();
    EXPECT_TRUE(OpenMode("TEST1:9600,n,8,1").IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("OpenComm", "Cannot open Communications to: TEST1"),
                                               Box("Reason for Error", "The device is already open!")}));
    EXPECT_EQ(device->Closes(), 0);
    EXPECT_EQ(kv::comm::OpenPorts(), (std::vector<int16_t>{0}));
}

// A zero byte inside the text would cut it where the driver reads it: a device part with one names
// no device (TEST1 is never opened), settings with one are a mode text that cannot be built (the
// line is never set to the part before the zero).
TEST_F(OpenModeTest, AZeroByteInsideTheTextIsRefused) {
    auto device = Device("TEST1");
    const std::string nul(1, '\0');
    EXPECT_TRUE(OpenMode("TEST1" + nul + "x:9600,n,8,1").IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{
                         Box("OpenComm", "Cannot open Communications to: TEST1"),
                         Box("Reason for Error", "The Device identifier (TEST1) is invalid or unsupported!")}));
    EXPECT_EQ(device->Opens(), 0);

    boxes.clear();
    EXPECT_TRUE(OpenMode("TEST1:9600" + nul + ",e,7,2").IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{
                         Box("BuildCommDCB", "Cannot Build Initialization String: TEST1:9600 \n for: TEST1")}));
    EXPECT_TRUE(device->States().empty());
    EXPECT_EQ(device->Opens(), device->Closes());
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
}

TEST_F(OpenModeTest, ARefusedModeTextClosesThePortAgain) {
    auto device = Device("TEST1");
    EXPECT_TRUE(OpenMode("TEST1:fast,q,9,9").IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box(
                         "BuildCommDCB", "Cannot Build Initialization String: TEST1:fast,q,9,9 \n for: TEST1")}));
    EXPECT_EQ(device->Opens(), 1);
    EXPECT_EQ(device->Closes(), 1);
    EXPECT_TRUE(device->States().empty());
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
}

TEST_F(OpenModeTest, RefusedSettingsCloseThePortAgain) {
    for (int16_t code : {int16_t{-1}, IE_BAUDRATE, IE_BYTESIZE}) {
        SCOPED_TRACE(code);
        auto device = Device("TEST1");
        device->ForceSetState(code);
        boxes.clear();
        EXPECT_TRUE(OpenMode("TEST1:9600,n,8,1").IsError(xlerrValue));
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("OpenComm", "Cannot set the state of: TEST1")}));
        ASSERT_EQ(device->States().size(), 1u);
        ExpectSameDcb(device->States()[0], FlowControlled("TEST1:9600,n,8,1", 0));
        EXPECT_EQ(device->Closes(), 1);
        EXPECT_TRUE(kv::comm::OpenPorts().empty());
    }
}

// Texts as long as the host gives (255 characters): every message shows them whole.
TEST_F(OpenModeTest, MessagesAboutTheLongestTextsAreNeverCut) {
    const std::string whole(255, 'L');  // no ':': all of it names the device
    const std::string longDevice = std::string(244, 'D');  // and ":9600,n,8,1" makes 255
    const std::string longMode = longDevice + ":9600,n,8,1";
    ASSERT_EQ(longMode.size(), 255u);

    auto device = Device(whole);
    device->ForceOpen(IE_BADID);
    EXPECT_TRUE(OpenMode(whole).IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{
                         Box("OpenComm", "Cannot open Communications to: " + whole),
                         Box("Reason for Error", "The Device identifier (" + whole + ") is invalid or unsupported!")}));

    const std::string refusedMode = longDevice + ":9600,n,8,q";
    ASSERT_EQ(refusedMode.size(), 255u);
    device = Device(longDevice);
    boxes.clear();
    EXPECT_TRUE(OpenMode(refusedMode).IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box(
                         "BuildCommDCB", "Cannot Build Initialization String: " + refusedMode + " \n for: " + longDevice)}));

    device = Device(longDevice);
    device->ForceOpen(IE_BAUDRATE);
    boxes.clear();
    EXPECT_TRUE(OpenMode(longMode).IsError(xlerrValue));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], Box("Reason for Error", "The Device's Baud Rate (" + longMode + ") is Unsupported"));

    device = Device(longDevice);
    device->ForceSetState(-1);
    boxes.clear();
    EXPECT_TRUE(OpenMode(longMode).IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("OpenComm", "Cannot set the state of: " + longDevice)}));
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
}

TEST_F(OpenModeTest, AnArgumentThatIsNoTextGivesValueSilently) {
    auto device = Device("TEST1");
    for (const Value& arg : {Value::Error(xlerrNA), Value::Error(xlerrValue)}) {
        SCOPED_TRACE(kv::host::Display(arg));
        host.ClearCalls();
        EXPECT_TRUE(OpenMode(arg).IsError(xlerrValue));
        // The window is fetched all the same; there is no text to hand back.
        EXPECT_EQ(HostFunctions(), (std::vector<int16_t>{xlCoerce, xlGetHwnd}));
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(device->Opens(), 0);
}

// Boxes before the first OpenMode have no owner. Every OpenMode, whatever becomes of it, fetches
// the window that owns every box after it.
TEST_F(OpenModeTest, TheHostWindowComesWithEveryOpenMode) {
    ASSERT_NE(host.Window(), 0);
    const RecordedBox notOpen{0, "FlushInQue", "Device -1 is not open!", 0};
    Call("FlushInQue", {Value::Integer(-1)});
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{notOpen}));

    EXPECT_TRUE(OpenMode(Value::Error(xlerrNA)).IsError(xlerrValue));  // no text, no box: yet the window
    boxes.clear();
    Call("FlushInQue", {Value::Integer(-1)});
    RecordedBox owned = notOpen;
    owned.owner = host.Window();
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{owned}));

    // A reloaded library starts without a window again; a failing OpenMode's own boxes have one.
    host.Close();
    host.Unload();
    std::string error;
    ASSERT_TRUE(host.Load(KORVANE_XLL, &error)) << error;
    host.Open();
    boxes.clear();
    Call("FlushInQue", {Value::Integer(-1)});
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{notOpen}));
    boxes.clear();
    EXPECT_TRUE(OpenMode(":").IsError(xlerrValue));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, host.Window());
    EXPECT_EQ(boxes[1].owner, host.Window());
}

TEST_F(OpenModeTest, CloseComClosesAnyNonNegativeComIDAndPassesTheDriversAnswer) {
    auto device = Device("TEST1");
    ASSERT_EQ(Open("TEST1:9600,n,8,1"), 0);
    host.ClearCalls();
    EXPECT_EQ(CloseCom(Value::Integer(0)), Value::Integer(0));
    EXPECT_EQ(HostFunctions(), (std::vector<int16_t>{xlCoerce}));
    EXPECT_EQ(host.Calls()[0].args, (std::vector<Value>{Value::Integer(0), Value::Integer(0x800)}));
    EXPECT_EQ(device->Closes(), 1);
    EXPECT_TRUE(kv::comm::OpenPorts().empty());

    // A port that is not open: the driver's -1 is the result, not a failure.
    EXPECT_EQ(CloseCom(Value::Integer(0)), Value::Integer(-1));
    EXPECT_EQ(CloseCom(Value::Integer(200)), Value::Integer(-1));

    // Whatever the sign of the driver's answer, it is the result.
    device = Device("TEST1");
    device->ForceClose(-7);
    ASSERT_EQ(Open("TEST1:9600,n,8,1"), 0);
    EXPECT_EQ(CloseCom(Value::Number(0)), Value::Integer(-7));
    EXPECT_FALSE(device->IsOpen());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(OpenModeTest, CloseComRefusesWhatCannotBeAPortSilently) {
    auto device = Device("TEST1");
    ASSERT_EQ(Open("TEST1:9600,n,8,1"), 0);
    const Value cases[] = {Value::Integer(-1), Value::Integer(-32768), Value::Number(-2),
                           Value::Text("port"), Value::Error(xlerrNA), Value::Number(1e6)};
    for (const Value& comId : cases) {
        SCOPED_TRACE(kv::host::Display(comId));
        EXPECT_TRUE(CloseCom(comId).IsError(xlerrValue));
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(device->Closes(), 0);
    EXPECT_TRUE(device->IsOpen());
    EXPECT_EQ(CloseCom(Value::Integer(0)), Value::Integer(0));
}

}  // namespace
