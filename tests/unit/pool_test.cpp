// The host-call layer on its own: the temporary pool's arithmetic, the record makers, CallHost and the
// coercion helper against a call-back handler of the test's own, and the text result blocks that
// XLAUTOFREE takes back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/xlcall_dispatch.h"
#include "platform/memory.h"
#include "shell/callins.h"
#include "shell/hostcalls.h"

namespace {

// A call-back handler that records what it is asked and answers with a set code, optionally writing
// a result.
struct FakeHost {
    struct Call {
        int16_t function;
        XLOPER* result;
        std::vector<XLOPER*> args;
        std::vector<XLOPER> argRecords;  // copies taken during the call
        uint16_t poolFillDuringCall;
    };
    std::vector<Call> calls;
    int16_t code = xlretSuccess;
    bool writeResult = false;
    XLOPER answer{};

    static int16_t Handle(void* context, int16_t function, XLOPER* result, int16_t count, XLOPER** args) {
        auto* self = static_cast<FakeHost*>(context);
        Call call{function, result, {}, {}, TempPoolFill};
        for (int16_t i = 0; i < count; ++i) {
            call.args.push_back(args[i]);
            XLOPER copy;
            std::memcpy(&copy, args[i], sizeof copy);
            call.argRecords.push_back(copy);
        }
        self->calls.push_back(call);
        if (self->writeResult && result != nullptr) std::memcpy(result, &self->answer, sizeof(XLOPER));
        return self->code;
    }
};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetTempPool();
        XlCallSetHandler(&FakeHost::Handle, &fake);
    }
    void TearDown() override {
        XlCallSetHandler(nullptr, nullptr);
        ResetTempPool();
        kv::memory::FailAllocation(0);
    }
    static unsigned char* Offset(uint16_t bytes) { return TempPool + bytes; }

    FakeHost fake;
};

TEST_F(PoolTest, AllocTempGrantsUpToTheLastByteAndKeepsTheFillEven) {
    struct Case {
        uint16_t before;  // fill count made by an earlier request
        uint16_t request;
        bool granted;
        uint16_t after;
    };
    const Case cases[] = {
        {0, 1024, true, 1024},    // exactly full is granted
        {1024, 1, false, 1024},   // then nothing more
        {1024, 0, true, 1024},
        {1020, 4, true, 1024},    // four left: four fit
        {1020, 10, false, 1020},  // ... a record does not
        {0, 7, true, 8},          // odd requests round the next start up to even
        {0, 1023, true, 1024},
        {1014, 9, true, 1024},    // the bound is tested before rounding: 1023 fits
        {1014, 10, true, 1024},
        {1014, 11, false, 1014},
        {0, 1025, false, 0},
        {2, 65535, false, 2},     // no 16-bit wrap of the sum into a small count
        {1022, 65534, false, 1022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " used, " + std::to_string(c.request) + " asked");
        ResetTempPool();
        if (c.before > 0) {
            ASSERT_EQ(AllocTemp(c.before), Offset(0));
        }
        ASSERT_EQ(TempPoolFill, c.before);
        void* got = AllocTemp(c.request);
        EXPECT_EQ(got, c.granted ? static_cast<void*>(Offset(c.before)) : nullptr);
        EXPECT_EQ(TempPoolFill, c.after);
    }
}

TEST_F(PoolTest, SuccessiveRecordsFollowEachOtherAtEvenOffsets) {
    EXPECT_EQ(AllocTemp(7), Offset(0));
    EXPECT_EQ(AllocTemp(3), Offset(8));
    EXPECT_EQ(AllocTemp(10), Offset(12));
    EXPECT_EQ(TempPoolFill, 22);
    ResetTempPool();
    EXPECT_EQ(TempPoolFill, 0);
    EXPECT_EQ(AllocTemp(10), Offset(0));
}

TEST_F(PoolTest, NewTempTextWritesTheLengthAndPointsAtTheBuffer) {
    struct Case {
        std::string text;
        uint8_t length;
    };
    const Case cases[] = {{"", 0}, {"abc", 3}, {std::string(255, 'x'), 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.text.size()));
        std::vector<unsigned char> buffer(c.text.size() + 2);
        buffer[0] = ' ';
        std::memcpy(buffer.data() + 1, c.text.data(), c.text.size());
        buffer.back() = 0;
        ResetTempPool();
        AllocTemp(2);  // the record lands at an offset that suits no pointer: packed access only
        XLOPER* record = NewTempText(buffer.data());
        ASSERT_EQ(static_cast<void*>(record), Offset(2));
        EXPECT_EQ(TempPoolFill, 12);
        // Read by value through the packed record: gtest would bind a reference to the member.
        uint16_t type = record->xltype;
        unsigned char* text = record->val.str;
        EXPECT_EQ(type, xltypeStr);
        EXPECT_EQ(text, buffer.data());
        EXPECT_EQ(buffer[0], c.length);
    }
}

TEST_F(PoolTest, MakersWriteNothingWhenThePoolRefuses) {
    AllocTemp(1016);  // eight bytes left: less than a record
    unsigned char buffer[] = " abc";
    EXPECT_EQ(NewTempText(buffer), nullptr);
    EXPECT_EQ(buffer[0], ' ');
    EXPECT_EQ(NewTempInteger(5), nullptr);
    EXPECT_EQ(TempPoolFill, 1016);
}

TEST_F(PoolTest, NewTempIntegerHoldsTheValue) {
    for (int16_t value : {int16_t{0}, int16_t{2}, int16_t{-32768}, int16_t{32767}}) {
        ResetTempPool();
        XLOPER* record = NewTempInteger(value);
        ASSERT_EQ(static_cast<void*>(record), Offset(0));
        uint16_t type = record->xltype;
        int16_t held = record->val.w;
        EXPECT_EQ(type, xltypeInt);
        EXPECT_EQ(held, value);
    }
}

TEST_F(PoolTest, CallHostPassesTheArgumentsInOrderAndEmptiesThePoolWhateverTheAnswer) {
    for (int16_t code : {xlretSuccess, xlretFailed, xlretInvXloper, int16_t{-1}}) {
        SCOPED_TRACE("host answers " + std::to_string(code));
        fake.calls.clear();
        fake.code = code;
        unsigned char text[] = " hello";
        XLOPER* first = NewTempText(text);
        XLOPER* second = NewTempInteger(2);
        XLOPER result{};
        EXPECT_EQ(CallHost(xlcAlert, &result, 2, first, second), code);
        EXPECT_EQ(TempPoolFill, 0);
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].function, xlcAlert);
        EXPECT_EQ(fake.calls[0].result, &result);
        EXPECT_EQ(fake.calls[0].args, (std::vector<XLOPER*>{first, second}));
        EXPECT_EQ(fake.calls[0].poolFillDuringCall, 20);  // the records lived through the call
    }
}

TEST_F(PoolTest, CallHostWithoutArgumentsOrResult) {
    AllocTemp(100);
    EXPECT_EQ(CallHost(xlGetHwnd, nullptr, 0), xlretSuccess);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].result, nullptr);
    EXPECT_TRUE(fake.calls[0].args.empty());
    EXPECT_EQ(TempPoolFill, 0);
}

TEST_F(PoolTest, CoerceArgNamesTheWantedTypeAndSeesOnlyThisCallsAnswer) {
    XLOPER arg{};
    arg.xltype = xltypeNum;
    arg.val.num = 7;
    XLOPER target;
    XLOPER type;
    AllocTemp(4);  // a direct call: the pool is neither used nor emptied

    fake.writeResult = true;
    fake.answer.xltype = xltypeInt;
    fake.answer.val.w = 7;
    EXPECT_TRUE(CoerceArg(&target, &arg, &type, xltypeInt));
    EXPECT_EQ(target.val.w, 7);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].function, xlCoerce);
    EXPECT_EQ(fake.calls[0].result, &target);
    ASSERT_EQ(fake.calls[0].args, (std::vector<XLOPER*>{&arg, &type}));
    EXPECT_EQ(fake.calls[0].argRecords[1].xltype, xltypeInt);
    EXPECT_EQ(fake.calls[0].argRecords[1].val.w, static_cast<int16_t>(xltypeInt));
    EXPECT_EQ(TempPoolFill, 4);

    // The host answers with another type: not the wanted one.
    fake.answer.xltype = xltypeNum;
    EXPECT_FALSE(CoerceArg(&target, &arg, &type, xltypeStr));
    EXPECT_EQ(fake.calls.back().argRecords[1].val.w, static_cast<int16_t>(xltypeStr));

    // The host writes nothing: the integer of the earlier call must not pass for this one's.
    fake.writeResult = false;
    target.xltype = xltypeInt;
    target.val.w = 99;
    EXPECT_FALSE(CoerceArg(&target, &arg, &type, xltypeInt));
    EXPECT_EQ(target.xltype, 0);
}

TEST_F(PoolTest, FreeCoercedHandsBackTextsOnly) {
    unsigned char hostText[] = "\x02hi";
    XLOPER target{};
    target.xltype = xltypeStr;
    target.val.str = hostText;
    AllocTemp(10);
    FreeCoerced(&target);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].function, xlFree);
    EXPECT_EQ(fake.calls[0].result, nullptr);
    EXPECT_EQ(fake.calls[0].args, (std::vector<XLOPER*>{&target}));
    EXPECT_EQ(TempPoolFill, 0);  // through CallHost

    for (uint16_t type : {uint16_t{0}, xltypeInt, xltypeNum, xltypeErr}) {
        target.xltype = type;
        FreeCoerced(&target);
    }
    EXPECT_EQ(fake.calls.size(), 1u);
}

class TextResultTest : public ::testing::Test {
protected:
    void TearDown() override { kv::memory::FailAllocation(0); }
};

TEST_F(TextResultTest, BlockHoldsTheCountedTextUntilXlAutoFree) {
    const std::size_t before = kv::memory::BlocksOutstanding();
    const unsigned char chars[] = "line\r\n";
    XLOPER result{};
    ASSERT_TRUE(SetTextResult(&result, chars, 6, 300));
    EXPECT_EQ(result.xltype, xltypeStr | xlbitDLLFree);
    unsigned char* text = result.val.str;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), 6), "line\r\n");
    EXPECT_NE(GlobalHandle(text), 0u);  // the text starts its block
    EXPECT_EQ(kv::memory::BlocksOutstanding(), before + 1);

    XLOPER copy;
    std::memcpy(&copy, &result, sizeof copy);
    XLAUTOFREE(&result);
    EXPECT_EQ(kv::memory::BlocksOutstanding(), before);
    EXPECT_EQ(std::memcmp(&copy, &result, sizeof copy), 0);
}

TEST_F(TextResultTest, BlockTooSmallForTheTextIsEnlarged) {
    const unsigned char chars[] = "abcdef";
    XLOPER result{};
    ASSERT_TRUE(SetTextResult(&result, chars, 6, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(result.val.str + 1), 6), "abcdef");
    XLAUTOFREE(&result);
}

TEST_F(TextResultTest, NoBlockLeavesTheRecordAndTheMemoryAsTheyWere) {
    const std::size_t before = kv::memory::BlocksOutstanding();
    const unsigned char chars[] = "abc";
    XLOPER result{};
    SetIntegerResult(&result, 42);
    kv::memory::FailAllocation(1);
    EXPECT_FALSE(SetTextResult(&result, chars, 3, 4));
    EXPECT_EQ(result.xltype, xltypeInt);
    EXPECT_EQ(result.val.w, 42);
    EXPECT_EQ(kv::memory::BlocksOutstanding(), before);
}

}  // namespace
