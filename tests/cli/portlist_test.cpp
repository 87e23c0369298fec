// --list-ports on a fake machine: a /dev, /sys and /proc tree built by the test, shaped as the
// kernel shapes them for a UART, a USB serial adapter and a CDC ACM board.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"

namespace {

namespace fs = std::filesystem;

using kv::test::Lines;

class FakeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "xlsheet-ports-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;

        // A UART, and a ttyS node with no UART behind it (type 0), which is not listed.
        File("/dev/ttyS0", "");
        File("/dev/ttyS1", "");
        File("/sys/class/tty/ttyS0/type", "4\n");
        File("/sys/class/tty/ttyS1/type", "0\n");
        Link("/sys/class/tty/ttyS0/device", "/sys/devices/platform/serial8250");
        Link("/sys/devices/platform/serial8250/driver", "/sys/bus/platform/drivers/serial8250");
        Link("/sys/devices/platform/serial8250/subsystem", "/sys/bus/platform");

        // An FTDI adapter: the tty hangs below the USB interface, under the usb-serial bus.
        const std::string ftdi = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        File("/dev/ttyUSB0", "");
        Link("/sys/class/tty/ttyUSB0/device", ftdi + "/1-2:1.0/ttyUSB0");
        Link(ftdi + "/1-2:1.0/ttyUSB0/subsystem", "/sys/bus/usb-serial");
        Link(ftdi + "/1-2:1.0/ttyUSB0/driver", "/sys/bus/usb-serial/drivers/ftdi_sio");
        File(ftdi + "/1-2:1.0/interface", "FT232R USB UART\n");
        File(ftdi + "/idVendor", "0403\n");
        File(ftdi + "/idProduct", "6001\n");
        File(ftdi + "/serial", "A6008isP\n");
        File(ftdi + "/manufacturer", "FTDI\n");
        File(ftdi + "/product", "FT232R USB UART\n");
        Link("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0", "/dev/ttyUSB0");

        // A CDC ACM board: the tty's device is the USB interface itself. Its product string carries
        // a terminal escape, as any device may say anything.
        const std::string acm = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
        File("/dev/ttyACM0", "");
        Link("/sys/class/tty/ttyACM0/device", acm + "/1-3:1.0");
        Link(acm + "/1-3:1.0/subsystem", "/sys/bus/usb");
        Link(acm + "/1-3:1.0/driver", "/sys/bus/usb/drivers/cdc_acm");
        File(acm + "/idVendor", "2341\n");
        File(acm + "/idProduct", "0043\n");
        File(acm + "/serial", "75237333536351F0A1C1\n");
        File(acm + "/manufacturer", "Arduino (www.arduino.cc)\n");
        File(acm + "/product", "Uno\x1b[2J\n");
        Link("/dev/serial/by-id/usb-Arduino_www.arduino.cc_0043_75237333536351F0A1C1-if00", "/dev/ttyACM0");

        // minicom has the FTDI adapter open; another xlsheet holds a lock on the board, and a third
        // process only waits for that lock.
        File("/proc/4242/comm", "minicom\n");
        fs::create_directories(root_ + "/proc/4242/fd");
        fs::create_symlink("/dev/null", root_ + "/proc/4242/fd/0");
        fs::create_symlink("/dev/ttyUSB0", root_ + "/proc/4242/fd/3");
        File("/proc/5151/comm", "xlsheet\n");
        File("/proc/6000/comm", "waiter\n");
        struct stat node {};
        ASSERT_EQ(stat((root_ + "/dev/ttyACM0").c_str(), &node), 0);
        char where[64];
        std::snprintf(where, sizeof where, "%02x:%02x:%lu", major(node.st_dev), minor(node.st_dev),
                      static_cast<unsigned long>(node.st_ino));
        File("/proc/locks", "1: POSIX  ADVISORY  WRITE 77 00:1f:1234 0 EOF\n"
                            "2: FLOCK  ADVISORY  WRITE 5151 " + std::string(where) + " 0 EOF\n"
                            "2: -> FLOCK  ADVISORY  WRITE 6000 " + std::string(where) + " 0 EOF\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    void File(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path, std::ios::binary) << text;
    }
    // A relative link, as sysfs and udev make them, so that it leads within the fake tree.
    void Link(const std::string& path, const std::string& target) {
        fs::path link = root_ + path;
        fs::create_directories(link.parent_path());
        // A link into sysfs leads to a folder; one into /dev to a node, made before the link.
        if (target.rfind("/dev/", 0) != 0) fs::create_directories(fs::path(root_ + target));
        fs::create_symlink(fs::relative(root_ + target, link.parent_path()), link);
    }
    kv::test::Outcome List(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--list-ports", "--test-root", root_};
        args.insert(args.end(), extra.begin(), extra.end());
        return kv::test::RunXlsheet(args);
    }

    std::string root_;
};

TEST_F(FakeMachine, EachPortWithWhatTheKernelKnowsOfIt) {
    kv::test::Outcome run = List({"--port", "METER=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0",
                                  "--port", "COM9=LOOP4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> expected = {
        "/dev/ttyACM0",
        "    by-id: /dev/serial/by-id/usb-Arduino_www.arduino.cc_0043_75237333536351F0A1C1-if00",
        "    usb: 2341:0043",
        "    serial: 75237333536351F0A1C1",
        "    manufacturer: Arduino (www.arduino.cc)",
        "    product: Uno\\x1b[2J",
        "    location: 1-3:1.0",
        "    driver: cdc_acm",
        "    held by: 5151 (xlsheet)",
        "/dev/ttyS0",
        "    opened by: COM1",
        "    driver: serial8250",
        "    held by: no other process",
        "/dev/ttyUSB0",
        "    opened by: METER",
        "    by-id: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0",
        "    usb: 0403:6001",
        "    serial: A6008isP",
        "    manufacturer: FTDI",
        "    product: FT232R USB UART",
        "    interface: FT232R USB UART",
        "    location: 1-2:1.0",
        "    driver: ftdi_sio",
        "    held by: 4242 (minicom)",
        "LOOP1  (built-in loopback)",
        "LOOP2  (built-in loopback)",
        "LOOP3  (built-in loopback)",
        "LOOP4  (built-in loopback; opened by COM9)",
        "LOOP5  (built-in loopback)",
        "LOOP6  (built-in loopback)",
        "LOOP7  (built-in loopback)",
        "LOOP8  (built-in loopback)",
        "LOOP9  (built-in loopback)",
    };
    EXPECT_EQ(Lines(run.out), expected);
}

TEST_F(FakeMachine, JsonGivesTheSameAsObjects) {
    kv::test::Outcome run = List({"--json", "--port", "com2=/dev/ttyUSB0"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 12u) << run.out;
    EXPECT_EQ(lines[0], R"J({"port":"/dev/ttyACM0","kind":"serial","by_id":["/dev/serial/by-id/usb-Arduino_www.arduino.cc_0043_75237333536351F0A1C1-if00"],"vid":"2341","pid":"0043","serial":"75237333536351F0A1C1","manufacturer":"Arduino (www.arduino.cc)","product":"Uno\u001b[2J","interface":null,"location":"1-3:1.0","driver":"cdc_acm","held_by":[{"pid":5151,"command":"xlsheet"}],"names":[]})J");
    EXPECT_EQ(lines[1], R"J({"port":"/dev/ttyS0","kind":"serial","by_id":[],"vid":null,"pid":null,"serial":null,"manufacturer":null,"product":null,"interface":null,"location":null,"driver":"serial8250","held_by":[],"names":["COM1"]})J");
    EXPECT_EQ(lines[2], R"J({"port":"/dev/ttyUSB0","kind":"serial","by_id":["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0"],"vid":"0403","pid":"6001","serial":"A6008isP","manufacturer":"FTDI","product":"FT232R USB UART","interface":"FT232R USB UART","location":"1-2:1.0","driver":"ftdi_sio","held_by":[{"pid":4242,"command":"minicom"}],"names":["COM2"]})J");
    EXPECT_EQ(lines[3], R"J({"port":"LOOP1","kind":"loopback","names":[]})J");
    EXPECT_EQ(lines[11], R"J({"port":"LOOP9","kind":"loopback","names":[]})J");
}

TEST_F(FakeMachine, ADeviceReachedOnlyThroughItsStableNameIsListed) {
    // A driver with a name of its own (ttyCH343USB0): listed because a by-id link leads to it.
    File("/dev/ttyCH343USB0", "");
    Link("/dev/serial/by-id/usb-1a86_USB_Single_Serial_5434-if00", "/dev/ttyCH343USB0");
    // A link that leads nowhere is no port.
    fs::create_symlink("../../ttyUSB9", root_ + "/dev/serial/by-id/usb-gone-if00-port0");
    kv::test::Outcome run = List({});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    std::vector<std::string> ports;
    for (const std::string& line : lines)
        if (line[0] != ' ') ports.push_back(line.substr(0, line.find(' ')));
    std::vector<std::string> expected = {"/dev/ttyACM0", "/dev/ttyCH343USB0", "/dev/ttyS0", "/dev/ttyUSB0",
                                         "LOOP1", "LOOP2", "LOOP3", "LOOP4", "LOOP5", "LOOP6", "LOOP7",
                                         "LOOP8", "LOOP9"};
    EXPECT_EQ(ports, expected);
    EXPECT_NE(run.out.find("    by-id: /dev/serial/by-id/usb-1a86_USB_Single_Serial_5434-if00\n"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(FakeMachine, EveryMappedNameIsListedWithWhatItsDeviceIsAndTheConsoleIsMarked) {
    // console=ttyS0: the kernel writes its messages to the UART.
    File("/sys/class/tty/console/active", "ttyS0\n");
    File("/sys/class/tty/ttyS0/dev", "4:64\n");
    // A name whose device is gone, and one whose device is no serial port (a file put there by mistake).
    File("/dev/notaport", "");
    kv::test::Outcome run = List({"--port", "METER=/dev/ttyUSB7", "--port", "SCALE=/dev/notaport", "--port",
                                  "SCALE2=/dev/notaport"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    auto has = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("/dev/ttyUSB7  (does not exist; opened by METER)")) << run.out;
    EXPECT_TRUE(has("/dev/notaport  (a regular file, not a serial device; opened by SCALE, SCALE2)")) << run.out;
    auto ttyS0 = std::find(lines.begin(), lines.end(), "/dev/ttyS0");
    ASSERT_NE(ttyS0, lines.end()) << run.out;
    EXPECT_EQ(*(ttyS0 + 1), "    kernel console: ttyS0 (refused: the system writes its messages there)");

    kv::test::Outcome json = List({"--json", "--port", "METER=/dev/ttyUSB7"});
    std::vector<std::string> objects = Lines(json.out);
    EXPECT_TRUE(std::find(objects.begin(), objects.end(),
                          R"J({"port":"/dev/ttyUSB7","kind":"missing","names":["METER"]})J") != objects.end())
        << json.out;
    EXPECT_NE(json.out.find(R"J({"port":"/dev/ttyS0","kind":"serial","console":"ttyS0",)J"), std::string::npos)
        << json.out;
}

}  // namespace
