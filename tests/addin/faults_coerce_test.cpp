// Every conversion a worksheet function asks of the host made to fail in turn, as a host that has no
// memory left for a text (or gives up on a value) refuses it: the function gives #VALUE! (ComTimeOut,
// which has no failure result, the timeout before), changes no setting, opens no port, and hands back
// every text it did get. A function whose second conversion fails holds the first one's text by then,
// so this is where a text is most easily kept.
//
// The real host never fails a conversion of these records, so the host here is a small stand-in that
// answers the add-in's call-backs itself and refuses the nth conversion of a call.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "tests/support/scripted.h"
#include "platform/memory.h"
#include "platform/user.h"
#include "shell/xlcall.h"
#include "host/xlcall_dispatch.h"

namespace {

// Answers xlCoerce (Int, Num and Str records to Int, Num or Str), xlFree, xlGetHwnd; keeps the texts
// it hands out and refuses the conversion numbered `failAt` (1 = the first of the call).
// For the call-ins it also answers xlGetName (a text it hands out), xlfRegister, xlfSetName and
// xlcAlert, and refuses the host call numbered `failCallAt` (of any function), writing nothing.
struct FailingHost {
    unsigned coercions = 0;
    unsigned failAt = 0;  // 0: none fails
    unsigned hostCalls = 0;
    unsigned failCallAt = 0;  // 0: none fails
    int16_t refused = 0;      // the function of the refused host call
    std::map<const unsigned char*, std::unique_ptr<unsigned char[]>> texts;
    unsigned badFrees = 0;
    unsigned registrations = 0;
    unsigned staleNames = 0;  // registrations whose library name was no text held out (never read)

    static int16_t Handle(void* self, int16_t function, XLOPER* result, int16_t count, XLOPER** args) {
        return static_cast<FailingHost*>(self)->Answer(function, result, count, args);
    }

    unsigned char* HandOut(const std::string& text) {
        auto counted = std::make_unique<unsigned char[]>(text.size() + 1);
        counted[0] = static_cast<unsigned char>(text.size());
        std::memcpy(counted.get() + 1, text.data(), text.size());
        unsigned char* pointer = counted.get();
        texts[pointer] = std::move(counted);
        return pointer;
    }

    int16_t Answer(int16_t function, XLOPER* result, int16_t count, XLOPER** args) {
        if (++hostCalls == failCallAt) {
            refused = function;
            return xlretFailed;  // the result record is left as it was
        }
        switch (function) {
            case xlGetName:
                if (result != nullptr) {
                    result->xltype = xltypeStr;
                    result->val.str = HandOut("/addins/korvane.xll");
                }
                return xlretSuccess;
            case xlfRegister:
                ++registrations;
                // Only the pointer is looked up: a text handed back already must not be read.
                if (count < 1 || args[0]->xltype != xltypeStr || texts.count(args[0]->val.str) == 0) ++staleNames;
                if (result != nullptr) {
                    result->xltype = xltypeNum;
                    result->val.num = registrations;
                }
                return xlretSuccess;
            case xlfSetName:
            case xlcAlert: return xlretSuccess;
            case xlCoerce: return Coerce(result, *args[0], static_cast<uint16_t>(args[1]->val.w));
            case xlFree:
                for (int16_t i = 0; i < count; ++i) {
                    if ((args[i]->xltype & ~xlbitDLLFree) != xltypeStr) continue;
                    if (texts.erase(args[i]->val.str) == 0) ++badFrees;
                }
                return xlretSuccess;
            case xlGetHwnd:
                if (result != nullptr) {
                    result->xltype = xltypeInt;
                    result->val.w = 1;
                }
                return xlretSuccess;
        }
        return xlretFailed;
    }

    int16_t Coerce(XLOPER* result, const XLOPER& source, uint16_t wanted) {
        if (++coercions == failAt) return xlretFailed;  // the record is left as it was
        double number = 0;
        std::string text;
        switch (source.xltype) {
            case xltypeInt: number = source.val.w; text = std::to_string(source.val.w); break;
            case xltypeNum: number = source.val.num; text = std::to_string(source.val.num); break;
            case xltypeStr:
                if (wanted != xltypeStr) return xlretFailed;
                text.assign(reinterpret_cast<const char*>(source.val.str + 1), source.val.str[0]);
                break;
            default: return xlretFailed;
        }
        if (wanted == xltypeInt) {
            result->xltype = xltypeInt;
            result->val.w = static_cast<int16_t>(std::lround(number));
        } else if (wanted == xltypeNum) {
            result->xltype = xltypeNum;
            result->val.num = number;
        } else if (wanted == xltypeStr) {
            result->xltype = xltypeStr;
            result->val.str = HandOut(text);
        } else {
            return xlretFailed;
        }
        return xlretSuccess;
    }
};

// A record the test passes as an argument; a text owns its counted bytes.
struct Arg {
    XLOPER record{};
    std::shared_ptr<unsigned char[]> counted;
    static Arg Int(int16_t v) { Arg a; a.record.xltype = xltypeInt; a.record.val.w = v; return a; }
    static Arg Num(double v) { Arg a; a.record.xltype = xltypeNum; a.record.val.num = v; return a; }
    static Arg Text(const std::string& s) {
        Arg a;
        a.counted.reset(new unsigned char[s.size() + 1]);
        a.counted[0] = static_cast<unsigned char>(s.size());
        std::memcpy(a.counted.get() + 1, s.data(), s.size());
        a.record.xltype = xltypeStr;
        a.record.val.str = a.counted.get();
        return a;
    }
};

class CoerceFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv::SetClock(std::make_shared<kv::ManualClock>(1000, 1));
        kv::SetDefaultPresenter([this](const kv::Box& box) { boxes.push_back(box.caption + ": " + box.text); });
        device = std::make_shared<kv::comm::ScriptedDevice>();
        kv::comm::RegisterScripted("TEST1", device);
        module = dlopen(KORVANE_XLL, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        XlCallSetHandler(&FailingHost::Handle, &host);
        dir = std::filesystem::temp_directory_path() / ("korvane-coerce-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        kv::comm::CloseAll();
        XlCallSetHandler(nullptr, nullptr);
        if (module != nullptr) dlclose(module);
        kv::comm::RegisterScripted("TEST1", nullptr);
        kv::SetDefaultPresenter(nullptr);
        kv::SetClock(nullptr);
        std::filesystem::remove_all(dir);
    }

    // The export `name` called with the records; a text result is read and handed to XLAUTOFREE.
    XLOPER Call(const char* name, std::vector<Arg> args, std::string* text = nullptr) {
        void* entry = dlsym(module, name);
        EXPECT_NE(entry, nullptr) << name;
        std::vector<XLOPER*> records;
        for (Arg& a : args) records.push_back(&a.record);
        XLOPER* result = nullptr;
        switch (records.size()) {
            case 1: result = reinterpret_cast<XLOPER* (*)(XLOPER*)>(entry)(records[0]); break;
            case 2: result = reinterpret_cast<XLOPER* (*)(XLOPER*, XLOPER*)>(entry)(records[0], records[1]); break;
            case 3:
                result = reinterpret_cast<XLOPER* (*)(XLOPER*, XLOPER*, XLOPER*)>(entry)(records[0], records[1],
                                                                                        records[2]);
                break;
        }
        XLOPER copy = *result;
        if (copy.xltype & xlbitDLLFree) {
            if (text != nullptr) text->assign(reinterpret_cast<const char*>(copy.val.str + 1), copy.val.str[0]);
            reinterpret_cast<void (*)(XLOPER*)>(dlsym(module, "XLAUTOFREE"))(result);
        }
        return copy;
    }

    int16_t OpenPort() {
        XLOPER r = Call("OPENMODE", {Arg::Text("TEST1:9600,n,8,1")});
        EXPECT_EQ(r.xltype, xltypeInt);
        return r.xltype == xltypeInt ? r.val.w : int16_t{-1};
    }

    FailingHost host;
    void* module = nullptr;
    std::shared_ptr<kv::comm::ScriptedDevice> device;
    std::vector<std::string> boxes;
    std::filesystem::path dir;
};

bool IsValueError(const XLOPER& r) { return r.xltype == xltypeErr && r.val.w == xlerrValue; }

TEST_F(CoerceFaultTest, EachConversionRefusedInTurnGivesValueErrorAndKeepsNoText) {
    struct Case {
        const char* function;
        unsigned conversions;  // the call's conversions: one per argument
        uint16_t success;      // the result's type when none fails
        std::function<std::vector<Arg>(int16_t id)> args;
    };
    const std::string path = (dir / "file.bin").string();
    const std::vector<Case> cases = {
        {"OPENMODE", 1, xltypeInt, [](int16_t) { return std::vector<Arg>{Arg::Text("TEST1:9600,n,8,1")}; }},
        {"CLOSECOM", 1, xltypeInt, [](int16_t id) { return std::vector<Arg>{Arg::Int(id)}; }},
        {"SENDCOM", 2, xltypeInt, [](int16_t id) { return std::vector<Arg>{Arg::Int(id), Arg::Text("AT\\r")}; }},
        {"READCOM", 2, xltypeStr | xlbitDLLFree,
         [](int16_t id) { return std::vector<Arg>{Arg::Int(id), Arg::Int(5)}; }},
        {"READCOMLINE", 2, xltypeStr | xlbitDLLFree,
         [](int16_t id) { return std::vector<Arg>{Arg::Int(id), Arg::Int(10)}; }},
        {"SENDFROMFILE", 2, xltypeNum,
         [&](int16_t id) { return std::vector<Arg>{Arg::Int(id), Arg::Text(path)}; }},
        {"READTOFILE", 3, xltypeNum,
         [&](int16_t id) { return std::vector<Arg>{Arg::Int(id), Arg::Text(path), Arg::Num(3)}; }},
        {"FLUSHINQUE", 1, xltypeNum, [](int16_t id) { return std::vector<Arg>{Arg::Int(id)}; }},
        {"FLUSHOUTQUE", 1, xltypeNum, [](int16_t id) { return std::vector<Arg>{Arg::Int(id)}; }},
        {"CBINQUE", 1, xltypeNum, [](int16_t id) { return std::vector<Arg>{Arg::Int(id)}; }},
        {"CBOUTQUE", 1, xltypeNum, [](int16_t id) { return std::vector<Arg>{Arg::Int(id)}; }},
        {"SETEOLCHAR", 1, xltypeInt, [](int16_t) { return std::vector<Arg>{Arg::Text(";")}; }},
    };
    for (const Case& c : cases) {
        unsigned failAt = 1;
        for (;; ++failAt) {
            SCOPED_TRACE(std::string(c.function) + ", conversion " + std::to_string(failAt) + " refused");
            {
                std::ofstream(path, std::ios::binary) << "abc";
            }
            bool opens = std::string(c.function) == "OPENMODE";
            int16_t id = opens ? int16_t{-1} : OpenPort();
            device->Arrive("hello\rmore");
            boxes.clear();
            std::vector<int16_t> portsBefore = kv::comm::OpenPorts();

            host.coercions = 0;
            host.failAt = failAt;
            XLOPER result = Call(c.function, c.args(id));
            unsigned made = host.coercions;
            host.failAt = 0;

            EXPECT_EQ(host.texts.size(), 0u) << "a converted text was never handed back";
            EXPECT_EQ(host.badFrees, 0u);
            EXPECT_EQ(kv::memory::BlocksOutstanding(), 0u);
            if (made < failAt) {
                // No conversion left to refuse: the call ran as it does with a sound host.
                EXPECT_EQ(made, c.conversions);
                EXPECT_EQ(result.xltype, c.success);
                kv::comm::CloseAll();
                break;
            }
            EXPECT_TRUE(IsValueError(result)) << "type " << result.xltype;
            EXPECT_EQ(kv::comm::OpenPorts(), portsBefore) << "the port was opened or closed all the same";
            kv::comm::CloseAll();
        }
        EXPECT_EQ(failAt, c.conversions + 1) << c.function << ": the refusals never reached every conversion";
    }
}

// Every host call of each call-in refused in turn, each time after a sound call of the same call-in
// (so its records hold a text that was handed back already): no text is kept, none is handed back
// twice, and no registration names the library with a text the host does not hold out.
TEST_F(CoerceFaultTest, EachHostCallOfTheCallInsRefusedInTurnKeepsNoTextAndRegistersNoStaleName) {
    struct Case {
        const char* callIn;
        unsigned hostCalls;  // when none is refused
    };
    const Case cases[] = {
        {"XLAUTOOPEN", 15}, {"XLAUTOREGISTER", 3}, {"XLAUTOCLOSE", 13},
        {"XLAUTOADD", 1},   {"XLAUTOREMOVE", 1},   {"XLADDINMANAGERINFO", 1},
    };
    Arg name = Arg::Text("OpenMode");
    Arg action = Arg::Int(1);
    auto run = [&](const char* callIn) {
        void* entry = dlsym(module, callIn);
        ASSERT_NE(entry, nullptr) << callIn;
        std::string which = callIn;
        if (which == "XLAUTOREGISTER") {
            reinterpret_cast<XLOPER* (*)(XLOPER*)>(entry)(&name.record);
        } else if (which == "XLADDINMANAGERINFO") {
            reinterpret_cast<XLOPER* (*)(XLOPER*)>(entry)(&action.record);
        } else {
            reinterpret_cast<int16_t (*)()>(entry)();
        }
    };
    for (const Case& c : cases) {
        unsigned failCallAt = 1;
        for (;; ++failCallAt) {
            SCOPED_TRACE(std::string(c.callIn) + ", host call " + std::to_string(failCallAt) + " refused");
            host.failCallAt = 0;
            run(c.callIn);  // sound: its records now hold texts handed back
            host.hostCalls = 0;
            host.staleNames = 0;
            host.refused = 0;
            host.failCallAt = failCallAt;
            run(c.callIn);
            unsigned made = host.hostCalls;
            host.failCallAt = 0;
            // A free the host refused leaves it its text: that one is the host's own doing.
            EXPECT_EQ(host.texts.size(), host.refused == xlFree ? 1u : 0u) << "a text was never handed back";
            host.texts.clear();
            EXPECT_EQ(host.badFrees, 0u) << "a text was handed back that the host did not hold out";
            EXPECT_EQ(host.staleNames, 0u) << "a registration named the library with a freed text";
            if (made < failCallAt) {
                EXPECT_EQ(made, c.hostCalls);
                break;
            }
        }
        EXPECT_EQ(failCallAt, c.hostCalls + 1) << c.callIn;
    }
}

// The two settings stay as they were when their one conversion is refused.
TEST_F(CoerceFaultTest, RefusedConversionLeavesTheSettingsAlone) {
    host.failAt = 1;
    host.coercions = 0;
    XLOPER before = Call("COMTIMEOUT", {Arg::Num(500)});
    EXPECT_EQ(before.xltype, xltypeNum);
    EXPECT_EQ(before.val.num, 2000);
    host.failAt = 0;
    XLOPER after = Call("COMTIMEOUT", {Arg::Num(700)});
    EXPECT_EQ(after.val.num, 2000) << "the timeout was set from a number the host never wrote";

    host.failAt = 1;
    host.coercions = 0;
    EXPECT_TRUE(IsValueError(Call("SETEOLCHAR", {Arg::Text(";")})));
    host.failAt = 0;
    XLOPER terminator = Call("SETEOLCHAR", {Arg::Text("\\x")});  // "\x" leaves it and returns it
    EXPECT_EQ(terminator.xltype, xltypeInt);
    EXPECT_EQ(terminator.val.w, 10);
    EXPECT_EQ(host.texts.size(), 0u);
    EXPECT_EQ(host.badFrees, 0u);
}

}  // namespace
