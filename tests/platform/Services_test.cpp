/*
 * Exercises the platform services, mostly through their free functions. For message boxes and text
 * output, a scoped guard installs a recorder, calls go through the global entry points, and the
 * recorder is inspected once the guard is gone. The progress recorder is driven directly, and the
 * fatal paths run in death tests. Because the locale, the injected allocation failure and the
 * installed services outlive a single statement, the order of set-up and restore matters.
 */
#include "platform/Assert.h"
#include "platform/Fatal.h"
#include "platform/MessageBox.h"
#include "platform/ProgressCtrl.h"
#include "platform/Storage.h"
#include "platform/TextIO.h"
#include "platform/TextSink.h"

#include <clocale>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessel;

TEST(MessageBoxService, RecorderCapturesBoxesAndAnswersFromQueue)
{
    RecordingMessageBox recorder;
    // One answer serves three boxes: the first takes No, then the empty queue yields Yes for YesNo
    // and Ok for Ok.
    recorder.answers.push_back(MsgAnswer::No);
    {
        ScopedMessageBoxService scope(&recorder);
        EXPECT_EQ(ShowMessage("Save changes?", "TESSEL", MsgButtons::YesNo), MsgAnswer::No);
        EXPECT_EQ(ShowMessage("Again?", "TESSEL", MsgButtons::YesNo), MsgAnswer::Yes);
        EXPECT_EQ(ShowMessage("Done", "Error", MsgButtons::Ok, MsgIcon::Error), MsgAnswer::Ok);
    }
    // An ASSERT, since indexing boxes[2] below needs three entries.
    ASSERT_EQ(recorder.boxes.size(), 3u);
    EXPECT_EQ(recorder.boxes[2].text, "Done");
    EXPECT_EQ(recorder.boxes[2].caption, "Error");
    EXPECT_EQ(&CurrentMessageBoxService() == &recorder, false);
}

TEST(ProgressCtrl, RecorderKeepsCallOrder)
{
    RecordingProgressCtrl p;
    p.SetRange(0, 30);
    p.SetPos(5);
    p.ShowWindow(true);
    using K = RecordingProgressCtrl::Kind;
    // Events with one argument carry 0 in the second slot, and true is recorded as 1.
    std::vector<RecordingProgressCtrl::Event> expected = {
        {K::Range, 0, 30}, {K::Pos, 5, 0}, {K::Show, 1, 0}};
    EXPECT_EQ(p.events, expected);
}

TEST(TextIO, FormatsInTheCLocaleWhateverTheProcessLocale)
{
    // A locale with a decimal comma, when the machine has one; the C locale otherwise.
    const char* comma_locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C"};
    // setlocale returns null and changes nothing for a locale that is not installed; "C" always
    // exists, so the loop ends with a valid one.
    for (const char* name : comma_locales) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            break;
        }
    }
    // Following a comma locale would give "img_0,5.seg" here.
    EXPECT_EQ(FormatString("%s_%.1f%s", "img", 0.5, ".seg"), "img_0.5.seg");
    EXPECT_EQ(FormatString("%s_%d.edg", "a/b", 6), "a/b_6.edg");
    std::setlocale(LC_NUMERIC, "C");
}

TEST(TextIO, PathWithoutExtension)
{
    EXPECT_EQ(PathWithoutExtension("/x/coffee.bmp"), "/x/coffee");
    // The dot belongs to the folder, so nothing is cut.
    EXPECT_EQ(PathWithoutExtension("/x.d/coffee"), "/x.d/coffee");
    EXPECT_EQ(PathWithoutExtension("a.b.c"), "a.b");
}

TEST(Storage, InjectedFailureHitsTheNthAllocationOnly)
{
    // Counting starts here: the second of the next three allocations fails, and the third succeeds
    // without a reset.
    FailNthAllocation(2);
    int* a = TryNewArray<int>(4);
    int* b = TryNewArray<int>(4);
    int* c = TryNewArray<int>(4);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    delete[] a;
    delete[] c;
}

TEST(FatalDeathTest, ExitPrintsTextAndCode)
{
    // The exit status keeps only the low 8 bits, so -1 arrives as 255.
    EXPECT_EXIT(FatalExit("\n Memory allocation Error ! ", -1), testing::ExitedWithCode(255),
                "Memory allocation Error ! ");
    // The expected text is a regular expression, hence the escaped plus signs.
    EXPECT_DEATH(TESSEL_ASSERT(1 + 1 == 3), "Assertion failed: 1 \\+ 1 == 3, file .*Services_test");
    // The given text stands for the expression, whatever the formatter made of it.
    EXPECT_DEATH(TESSEL_ASSERT_TEXT(1 + 1 == 3, "1+1==3"),
                 "Assertion failed: 1\\+1==3, file .*Services_test");
    TESSEL_ASSERT_TEXT(1 + 1 == 2, "never printed");
}

TEST(TextSink, DefaultWritesEachStreamRecorderKeepsRecordsGuardRestores)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    WriteText(TextStream::Output, "out ");
    WriteTextF(TextStream::Error, "%.2f:", 0.5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out ");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "0.50:");

    RecordingTextSink outer;
    {
        ScopedTextSink guard(&outer);
        WriteText(TextStream::Error, ":");
        RecordingTextSink inner;
        {
            // When this guard ends, output returns to `outer`, not to the default sink, so "a" and
            // "b" below land there.
            ScopedTextSink nested(&inner);
            WriteTextF(TextStream::Output, "n = %d", 3);
        }
        EXPECT_EQ(inner.Texts(TextStream::Output), std::vector<std::string>{"n = 3"});
        WriteText(TextStream::Output, "a");
        WriteText(TextStream::Error, "b");
    }
    ASSERT_EQ(outer.records.size(), 3u);
    EXPECT_EQ(outer.records[1].stream, TextStream::Output);
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(outer.Texts(TextStream::Error), (std::vector<std::string>{":", "b"}));
    EXPECT_EQ(outer.Texts(TextStream::Output), std::vector<std::string>{"a"});
    testing::internal::CaptureStdout();
    WriteText(TextStream::Output, "back");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "back");
    EXPECT_TRUE(outer.records.size() == 3u) << "the default sink is back";
}
