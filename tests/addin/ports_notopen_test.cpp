// A ComID that names no open port (never opened, or closed since): every function that takes one
// gives its result as it always has, and the driver says once per call that the port is not open, so
// a wrong ComID does not pass for a silent instrument.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Value;

class NotOpenTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        ASSERT_EQ(Call("ComTimeOut", {Value::Number(100)}), Value::Number(2000));
        kv::comm::TakeNotes();
    }
    // The lines of the notes told since the last look.
    static std::vector<std::string> Notes() {
        std::vector<std::string> lines;
        for (const kv::comm::Note& note : kv::comm::TakeNotes()) lines.push_back(kv::comm::NoteLine(note));
        return lines;
    }
};

struct NotOpenCase {
    const char* function;
    std::vector<kv::host::Arg> args;
    Value result;
    bool box;  // the function shows a box of its own as well
};

std::vector<NotOpenCase> CasesFor(int16_t comId, const std::string& file) {
    Value port = Value::Integer(comId);
    return {
        {"ReadCom", {port, Value::Integer(1)}, Value::Text(""), false},
        {"ReadComLine", {port, Value::Integer(10)}, Value::Text(""), false},
        {"ReadToFile", {port, Value::Text(file), Value::Number(10)}, Value::Number(0), false},
        {"cbInQue", {port}, Value::Number(0), false},
        {"cbOutQue", {port}, Value::Number(0), false},
        {"FlushInQue", {port}, Value::Number(-1), false},
        {"FlushOutQue", {port}, Value::Number(-1), false},
        {"CloseCom", {port}, Value::Integer(-1), false},
        {"SendCom", {port, Value::Text("AT\\r")}, Value::Error(xlerrValue), true},
        {"SendFromFile", {port, Value::Text(file)}, Value::Error(xlerrValue), true},
    };
}

TEST_F(NotOpenTest, EachCallSaysOnceThatThePortIsNotOpen) {
    std::string file = TempPath("data.bin");
    kv::test::WriteFile(file, "hello");
    int16_t id = Open("LOOP1:9600,n,8,1");
    ASSERT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
    for (int16_t comId : {int16_t{5}, id, int16_t{300}}) {
        for (const NotOpenCase& c : CasesFor(comId, file)) {
            SCOPED_TRACE(std::string(c.function) + " of " + std::to_string(comId));
            boxes.clear();
            EXPECT_EQ(Call(c.function, c.args), c.result);
            EXPECT_EQ(Notes(), std::vector<std::string>{"port " + std::to_string(comId) + " is not open"});
            EXPECT_EQ(boxes.size(), c.box ? 1u : 0u);
        }
    }
}

// An open port has nothing to say, and the note of a call on another ComID is that ComID's alone.
TEST_F(NotOpenTest, AnOpenPortTellsNothing) {
    int16_t id = Open("LOOP1:9600,n,8,1");
    std::string file = TempPath("data.bin");
    kv::test::WriteFile(file, "hello");
    EXPECT_EQ(Call("SendFromFile", {Value::Integer(id), Value::Text(file)}), Value::Number(5));
    EXPECT_EQ(Call("ReadComLine", {Value::Integer(id), Value::Integer(10)}), Value::Text("hello"));
    EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(0));
    EXPECT_EQ(Notes(), std::vector<std::string>{});
    // Told once until the host takes its notes (a front end does after every call).
    EXPECT_EQ(Call("cbInQue", {Value::Integer(id + 1)}), Value::Number(0));
    EXPECT_EQ(Call("cbInQue", {Value::Integer(id + 1)}), Value::Number(0));
    EXPECT_EQ(Notes(), std::vector<std::string>{"port " + std::to_string(id + 1) + " is not open"});
    EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
    EXPECT_TRUE(boxes.empty());
}

// A test clock that counts its readings and the waits a driver made on its own (Waited).
class CountingClock : public kv::ManualClock {
public:
    using kv::ManualClock::ManualClock;
    uint32_t Now() override {
        ++readings;
        return ManualClock::Now();
    }
    void Waited(uint32_t microseconds) override { waits.push_back(microseconds); }
    int readings = 0;
    std::vector<uint32_t> waits;
};

// A receive on a ComID that names no open port waits out its timeout as on a silent port: every pass
// that finds nothing sleeps on the driver's wait (on the deadline alone, as there is no port to wake
// it), it does not spin (it spun a whole core for its timeout). On the test clock each wait stands for
// one tick.
TEST_F(NotOpenTest, AReceiveOnNoPortSleepsInsteadOfSpinning) {
    std::string file = TempPath("data.bin");
    for (const char* function : {"ReadCom", "ReadComLine", "ReadToFile"}) {
        SCOPED_TRACE(function);
        auto counting = std::make_shared<CountingClock>(1000, 1);
        kv::SetClock(counting);
        Value port = Value::Integer(7);
        std::vector<kv::host::Arg> args = {port, Value::Integer(10)};
        if (std::string(function) == "ReadToFile") args = {port, Value::Text(file), Value::Number(10)};
        Call(function, args);
        ASSERT_GT(counting->readings, 50) << "the call did not wait out its timeout";
        // One wait per pass: a pass reads the clock once or twice.
        EXPECT_GE(static_cast<int>(counting->waits.size()) * 2 + 2, counting->readings);
        for (uint32_t wait : counting->waits) EXPECT_EQ(wait, 1000u);
        kv::SetClock(clock);
    }
}

}  // namespace
