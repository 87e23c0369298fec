// Every allocation a worksheet call makes, made to fail in turn with the platform's fail-the-Nth hook
// (its global-memory blocks and the texts the host hands it in conversions), through the real host:
// the call gives #VALUE! or says why in a box, leaves no block and no host text behind, and the port
// it used still works for the next call.
#include <functional>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "tests/support/fixture.h"

namespace {

using kv::host::Value;

class MemoryFaultTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        if (HasFatalFailure()) return;
        device = Device("TEST1");
        id = Open("TEST1:9600,n,8,1");
    }
    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
};

struct Case {
    const char* name;
    const char* function;
    std::string waiting;  // bytes on the line before the call
    std::function<std::vector<kv::host::Arg>(int16_t port, const std::string& path)> args;
    Value success;            // the result when no allocation fails
    unsigned leastAllocations;  // the call must make at least these (its result block, host texts)
};

TEST_F(MemoryFaultTest, EachAllocationFailedInTurnGivesValueErrorAndLeavesNothing) {
    auto portOnly = [](int16_t port, const std::string&) { return std::vector<kv::host::Arg>{Value::Integer(port)}; };
    auto portAnd = [](double n) {
        return [n](int16_t port, const std::string&) {
            return std::vector<kv::host::Arg>{Value::Integer(port), Value::Number(n)};
        };
    };
    const std::vector<Case> cases = {
        {"ReadCom of waiting bytes", "ReadCom", "he\x01lo", portAnd(5), Value::Text("he\\x01lo"), 1},
        {"ReadCom that meets silence", "ReadCom", "", portAnd(5), Value::Text(""), 1},
        {"ReadCom of N 0", "ReadCom", "abc", portAnd(0), Value::Text(""), 1},
        {"ReadComLine of a line", "ReadComLine", "OK\r\n", portAnd(10), Value::Text("OK"), 1},
        {"ReadComLine that meets silence", "ReadComLine", "", portAnd(10), Value::Text(""), 1},
        {"ReadComLine stopped by its limit", "ReadComLine", std::string(30, 'x'), portAnd(20),
         Value::Text(std::string(20, 'x')), 1},
        {"SendCom", "SendCom", "",
         [](int16_t port, const std::string&) {
             return std::vector<kv::host::Arg>{Value::Integer(port), Value::Text("AT\\r")};
         },
         Value::Integer(3), 1},
        {"SendFromFile", "SendFromFile", "",
         [](int16_t port, const std::string& path) {
             return std::vector<kv::host::Arg>{Value::Integer(port), Value::Text(path)};
         },
         Value::Number(3), 1},
        {"ReadToFile", "ReadToFile", "xyz",
         [](int16_t port, const std::string& path) {
             return std::vector<kv::host::Arg>{Value::Integer(port), Value::Text(path), Value::Number(3)};
         },
         Value::Number(3), 1},
        {"cbInQue", "cbInQue", "ab", portOnly, Value::Number(2), 0},
        {"cbOutQue", "cbOutQue", "", portOnly, Value::Number(0), 0},
        {"FlushInQue", "FlushInQue", "ab", portOnly, Value::Number(0), 0},
        {"FlushOutQue", "FlushOutQue", "", portOnly, Value::Number(0), 0},
        {"SetEOLChar", "SetEOLChar", "",
         [](int16_t, const std::string&) { return std::vector<kv::host::Arg>{Value::Text(";")}; },
         Value::Integer(';'), 1},
        {"ComTimeOut", "ComTimeOut", "",
         [](int16_t, const std::string&) { return std::vector<kv::host::Arg>{Value::Number(2000)}; },
         Value::Number(2000), 0},
    };
    const std::string path = TempPath("file.bin");
    for (const Case& c : cases) {
        unsigned nth = 1;
        for (;; ++nth) {
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(nth) + " fails");
            kv::test::WriteFile(path, "abc");
            Call("FlushInQue", {Value::Integer(id)});
            device->Arrive(c.waiting);
            boxes.clear();

            kv::memory::ResetCounters();
            kv::memory::FailAllocation(nth);
            Value result = Call(c.function, c.args(id, path));
            unsigned made = kv::memory::AllocationCount();
            kv::memory::FailAllocation(0);

            EXPECT_EQ(kv::memory::BlocksOutstanding(), 0u) << "a block was left allocated";
            EXPECT_EQ(host.Report(), std::vector<std::string>{});
            if (made < nth) {
                EXPECT_EQ(result, c.success);
                EXPECT_GE(made, c.leastAllocations);
                break;
            }
            EXPECT_TRUE(result.IsError(xlerrValue) || !boxes.empty())
                << "a failed allocation went unreported: " << result;
            // The port is still there for the next reader.
            device->Arrive("ok");
            Call("FlushInQue", {Value::Integer(id)});
            device->Arrive("ok");
            EXPECT_EQ(Call("ReadCom", {Value::Integer(id), Value::Integer(2)}), Value::Text("ok"));
        }
    }
}

}  // namespace
