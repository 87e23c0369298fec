// The bridge's number format for the recorder's data out: a number written into a line sent from
// cells is the text that SendCom of the same number sends, read back from a loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calc/bridge.h"
#include "tests/calc/values.h"

namespace {

using kv::test::Num;
using kv::test::Str;

KvValue Call(const char* function, std::vector<KvValue> args) {
    KvValue result{};
    kv_calc_call(function, args.data(), static_cast<int32_t>(args.size()), &result);
    return result;
}

// The buffer starts full of 'x', so finding a NUL at out[length] shows that the call wrote it
// there and that the returned length leaves it out. The capacity must be at least 1, because
// out[length] is read even when the length is 0.
std::string Formatted(double number, int32_t capacity = 64) {
    std::vector<char> out(static_cast<std::size_t>(capacity), 'x');
    int32_t length = kv_calc_format_general(number, out.data(), capacity);
    EXPECT_EQ(out[static_cast<std::size_t>(length)], '\0');
    return std::string(out.data(), static_cast<std::size_t>(length));
}

TEST(DataOutTest, ANumberIsWrittenAsSendComSendsIt) {
    kv_calc_set_addin(KORVANE_XLL);
    KvValue open = Call("OpenMode", {Str("LOOP1:115200,n,8,1")});
    ASSERT_EQ(open.kind, KV_INT);
    for (double number : {21.5, 3.0, -0.25, 1e20, 1.0 / 3, 123456789012345678.0, 1e-7, 0.0}) {
        KvValue sent = Call("SendCom", {Num(open.num), Num(number)});
        ASSERT_EQ(sent.kind, KV_INT) << number;
        // SendCom's result is the number of bytes it sent, so passing it on as ReadCom's count
        // takes back exactly this number's text and leaves nothing in the loop for the next pass.
        KvValue back = Call("ReadCom", {Num(open.num), Num(sent.num)});
        ASSERT_EQ(back.kind, KV_STR) << number;
        EXPECT_EQ(Formatted(number), std::string(back.text, back.len)) << number;
    }
    EXPECT_EQ(Formatted(21.5), "21.5");
    EXPECT_EQ(Call("CloseCom", {Num(open.num)}).num, 0);
    EXPECT_EQ(kv_calc_close(), 1);
}

TEST(DataOutTest, ANumberIsCutToTheRoomGivenAndNoRoomWritesNothing) {
    // The terminator counts towards the capacity: of "21.5", room for 3 keeps two characters and
    // the NUL.
    EXPECT_EQ(Formatted(21.5, 3), "21");
    EXPECT_EQ(kv_calc_format_general(21.5, nullptr, 8), 0);
    char one = 'x';
    // Room for 1 holds just the NUL, so the length is 0 and the 'x' is overwritten.
    EXPECT_EQ(kv_calc_format_general(21.5, &one, 1), 0);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(kv_calc_format_general(21.5, &one, 0), 0);
}

}  // namespace
