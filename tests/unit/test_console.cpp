// Console services: the one writer, bounded formatting and calendar time.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "core/console.h"

using namespace hvx::core;

// Checks the console's capture buffer, the bounded formatter and the clock. Text from
// console_printf and console_putchar lands in one buffer in call order, and beginning a capture
// empties it.
TEST(Console, MessagesAndMarkersGoOutExactlyAsGiven) {
    console_capture_begin();
    EXPECT_EQ(console_printf("Host '%s' not found.\n", "board"), 24);
    console_putchar('!');
    console_printf("%d%s", 125, "MHz\r\n");
    EXPECT_EQ(console_capture_end(), "Host 'board' not found.\n!125MHz\r\n");
    console_capture_begin();
    EXPECT_EQ(console_capture_end(), "") << "capture starts empty";
}

// The terminator counts towards the capacity: 9 characters fit in 10 bytes, while 10 do not and
// leave an empty string with -1.
TEST(BoundedFormat, WritesWithinCapacityOrLeavesAnEmptyString) {
    char buf[10];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(bounded_format(buf, sizeof buf, "%dMHz", 125), 6);
    EXPECT_STREQ(buf, "125MHz");
    EXPECT_EQ(bounded_format(buf, sizeof buf, "%s", "123456789"), 9);  // exactly fills
    EXPECT_STREQ(buf, "123456789");
    EXPECT_EQ(bounded_format(buf, sizeof buf, "%s", "1234567890"), -1);
    EXPECT_STREQ(buf, "");
    // With capacity 0 there is no room even for the terminator.
    EXPECT_EQ(bounded_format(buf, 0, "%d", 1), -1);
}

TEST(CalendarTime, IsSecondsSince1970) {
    std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t t = calendar_time();
    EXPECT_GE(t, before);
    // Leaves a few seconds of slack for a slow machine between the two clock readings.
    EXPECT_LE(t, before + 5);
    EXPECT_GT(t, 1600000000);  // after September 2020
}
