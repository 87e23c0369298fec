// OpenMode opens a port from one mode text and sets it up for XON/XOFF flow control both ways, unless
// the text itself said xon=; CloseCom closes a port by its ComID. OpenMode also fetches the host's
// main window, the owner of every message box the add-in shows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/comm.h"
#include "platform/user.h"
#include "ports/ports.h"
#include "shell/hostcalls.h"

HWND HostWindow = 0;

namespace {

// The host gives texts of at most 255 characters, and the device name is a part of the text (all of
// it when there is no ':'), so each buffer holds any text the host can give, with its NUL. Device
// paths such as /dev/serial/by-id/... are often far longer than a classic COM name.
constexpr std::size_t DeviceNameSize = 256;
constexpr std::size_t ModeTextSize = 256;
constexpr std::size_t LongestDevice = DeviceNameSize - 1;
constexpr std::size_t LongestMode = ModeTextSize - 1;

constexpr uint16_t OpenModeStyle = MB_ICONEXCLAMATION | MB_OK;

constexpr char OpenFailedFormat[] = "Cannot open Communications to: %s";
constexpr char BadIdFormat[] = "The Device identifier (%s) is invalid or unsupported!";
constexpr char ByteSizeFormat[] = "The specified byte size is invalid (%s)\n";
constexpr char ByteSizeMeaning[] = "I don't know what this means!";
constexpr char BaudRateFormat[] = "The Device's Baud Rate (%s) is Unsupported";
constexpr char BuildFailedFormat[] = "Cannot Build Initialization String: %s \n for: %s";
constexpr char SetStateFailedFormat[] = "Cannot set the state of: %s";

// Characters a format gives when its `conversions` %s take `argumentChars` characters in all.
constexpr std::size_t Formatted(std::size_t formatSize, std::size_t conversions, std::size_t argumentChars) {
    return formatSize - 1 - 2 * conversions + argumentChars;
}
// The longest message, so that none is ever cut:
//   open failed      31 + 255 device                 = 286
//   bad identifier   51 + 255 device                 = 306
//   byte size        38 + 29 fixed                   =  67
//   baud rate        40 + 255 mode                   = 295
//   build refused    44 + 255 mode + 255 device      = 554  (no ':': the device is the whole text)
//   set state        25 + 255 device                 = 280
// and the fixed reasons are shorter still (the longest, the hardware one, has 55). 554 and the NUL.
constexpr std::size_t MessageSize =
    1 + std::max({Formatted(sizeof(OpenFailedFormat), 1, LongestDevice),
                  Formatted(sizeof(BadIdFormat), 1, LongestDevice),
                  Formatted(sizeof(ByteSizeFormat), 1, sizeof(ByteSizeMeaning) - 1),
                  Formatted(sizeof(BaudRateFormat), 1, LongestMode),
                  Formatted(sizeof(BuildFailedFormat), 2, LongestMode + LongestDevice),
                  Formatted(sizeof(SetStateFailedFormat), 1, LongestDevice)});
static_assert(MessageSize == 555);

XLOPER OpenModeResult;
XLOPER CloseComResult;

// The device name is the text up to its first ':' (after the "//" of a replay://PATH), or the whole
// text when it has none (ModeTextDevice); the mode text is the whole text. Both end in a NUL. A counted string has at most 255 characters, so both fit.
// A zero byte among the characters would cut either short where the driver reads it, so that it
// opened another device or took other settings than the text says: each part tells whether it is
// free of one.
struct ModeParts {
    bool deviceWhole;
    bool modeWhole;
};
ModeParts SplitModeText(const unsigned char* counted, char* device, char* mode) {
    uint8_t length = counted[0];
    const unsigned char* chars = counted + 1;
    std::memcpy(mode, chars, length);
    mode[length] = '\0';
    uint8_t deviceLength = static_cast<uint8_t>(ModeTextDevice(mode, length));
    std::memcpy(device, chars, deviceLength);
    device[deviceLength] = '\0';
    return {std::memchr(device, '\0', deviceLength) == nullptr, std::memchr(mode, '\0', length) == nullptr};
}

// Two boxes: what failed, then why, by the driver's code. A code without a reason of its own shows
// the first text again.
void ReportOpenFailure(int16_t code, const char* device, const char* mode, char (&message)[MessageSize]) {
    wsprintf(message, OpenFailedFormat, device);
    MessageBox(HostWindow, message, "OpenComm", OpenModeStyle);
    switch (code) {
        case IE_BADID: wsprintf(message, BadIdFormat, device); break;
        case IE_OPEN: wsprintf(message, "The device is already open!"); break;
        case IE_NOPEN: wsprintf(message, "The device is not open!"); break;
        case IE_MEMORY: wsprintf(message, "The function cannot allocate the queues!"); break;
        case IE_DEFAULT: wsprintf(message, "The default parameters are in error!"); break;
        case IE_HARDWARE: wsprintf(message, "The Hardware is unavailable (locked by another device)!"); break;
        case IE_BYTESIZE: wsprintf(message, ByteSizeFormat, ByteSizeMeaning); break;
        case IE_BAUDRATE: wsprintf(message, BaudRateFormat, mode); break;
        default: break;
    }
    MessageBox(HostWindow, message, "Reason for Error", OpenModeStyle);
}

// XON/XOFF both ways on the port BuildCommDCB described, unless its mode text chose itself (xon=off
// for a binary protocol, whose bytes 0x11 and 0x13 are data); every other field stays as it filled it.
void SetFlowControl(DCB& dcb, int16_t comId) {
    dcb.Id = static_cast<uint8_t>(comId & 0xFF);
    if (!dcb.fXonChosen) {
        dcb.fOutX = 1;
        dcb.fInX = 1;
    }
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 512;
    dcb.XoffLim = 1024;
}

XLOPER* OpenMode(XLOPER* modeArg) {
    XLOPER modeText;
    XLOPER type;
    XLOPER window{};  // stays 0 if the host writes nothing
    char device[DeviceNameSize];
    char mode[ModeTextSize];
    char message[MessageSize];
    DCB dcb{};

    bool isText = CoerceArg(&modeText, modeArg, &type, xltypeStr);
    CallHost(xlGetHwnd, &window, 0);  // on every call, whatever follows
    HostWindow = static_cast<HWND>(window.val.w);
    if (!isText) {
        SetErrorResult(&OpenModeResult);
        return &OpenModeResult;
    }
    ModeParts parts = SplitModeText(modeText.val.str, device, mode);
    FreeCoerced(&modeText);  // both parts are copied: the host's text is done with on every way out

    // A device name with a zero byte in it names no device: refused as the driver refuses one.
    int16_t comId = parts.deviceWhole ? OpenComm(device, ReceiveQueueSize, TransmitQueueSize) : IE_BADID;
    if (comId < 0) {
        ReportOpenFailure(comId, device, mode, message);
        SetErrorResult(&OpenModeResult);
        return &OpenModeResult;
    }
    if (!parts.modeWhole || BuildCommDCB(mode, &dcb) < 0) {
        wsprintf(message, BuildFailedFormat, mode, device);
        MessageBox(HostWindow, message, "BuildCommDCB", OpenModeStyle);
        CloseComm(comId);
        SetErrorResult(&OpenModeResult);
        return &OpenModeResult;
    }
    SetFlowControl(dcb, comId);
    if (SetCommState(&dcb) < 0) {
        wsprintf(message, SetStateFailedFormat, device);
        MessageBox(HostWindow, message, "OpenComm", OpenModeStyle);
        CloseComm(comId);
        SetErrorResult(&OpenModeResult);
        return &OpenModeResult;
    }
    SetIntegerResult(&OpenModeResult, comId);
    return &OpenModeResult;
}

XLOPER* CloseCom(XLOPER* comIdArg) {
    XLOPER port;
    XLOPER type;
    // No integer to be had names no port: refused like a negative ComID.
    int16_t comId = CoerceArg(&port, comIdArg, &type, xltypeInt) ? port.val.w : int16_t{-1};
    if (comId < 0) {
        SetErrorResult(&CloseComResult);
        return &CloseComResult;
    }
    SetIntegerResult(&CloseComResult, CloseComm(comId));
    return &CloseComResult;
}

}  // namespace

XLEXPORT XLOPER* OPENMODE(XLOPER* modeString) { return OpenMode(modeString); }
XLEXPORT XLOPER* CLOSECOM(XLOPER* comId) { return CloseCom(comId); }
