// The add-in's own side of the serial driver: the queue sizes every port is opened with, and the
// host window that owns every message box.
#pragma once

#include <cstdint>

#include "platform/user.h"

constexpr uint16_t ReceiveQueueSize = 2048;
constexpr uint16_t TransmitQueueSize = 256;

// The host's main window, fetched by every OpenMode; 0 until the first.
extern HWND HostWindow;
