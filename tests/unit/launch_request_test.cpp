#include "launch_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char* name;
    std::vector<const char*> arguments;  // after the program name
    bool expectRequest;
    const char* expectCommandLine;
    bool expectAnnounce;
};

const ParseCase kParseCases[] = {
    {"NoArgument", {}, false, nullptr, false},
    {"PlainCommand", {"app"}, true, "app", false},
    {"AnnouncedCommand", {":app arg"}, true, "app arg", true},
    {"LaterArgumentsIgnored", {"app", "readme.txt"}, true, "app", false},
    {"OnlyOneColonRemoved", {"::app"}, true, ":app", true},
    {"LoneColonIsEmptyAnnounce", {":"}, true, "", true},
    {"EmptyArgument", {""}, true, "", false},
    {"LeadingSpaceIsNotAnnounce", {" :app"}, true, " :app", false},
    {"ColonLaterIsText", {"a:b"}, true, "a:b", false},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseLaunchRequest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseLaunchRequest, TakesTheFirstArgumentOnly) {
    const ParseCase& c = GetParam();
    std::vector<char*> argv{const_cast<char*>("launcher")};
    for (const char* a : c.arguments) argv.push_back(const_cast<char*>(a));
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    LaunchRequest request{nullptr, false, false};
    ASSERT_EQ(parseLaunchRequest(argc, argv.data(), &request), c.expectRequest);
    if (!c.expectRequest) {
        EXPECT_EQ(exitStatusWithoutRequest(argc), 1);
        return;
    }
    EXPECT_STREQ(request.commandLine, c.expectCommandLine);
    EXPECT_EQ(request.announcePid, c.expectAnnounce);
    // The command text is a view into the argument, never a copy.
    const char* first = argv[1];
    EXPECT_EQ(request.commandLine, first + (c.expectAnnounce ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseLaunchRequest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MarkerCase {
    std::uint32_t processId;
    std::string expect;
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.processId; }

class FormatPidMarker : public testing::TestWithParam<MarkerCase> {};

TEST_P(FormatPidMarker, GivesExactBytesAndLength) {
    const MarkerCase& c = GetParam();
    const PidMarker marker = formatPidMarker(c.processId);
    // Built from length rather than up to the zero byte, so a wrong length shows up as wrong text.
    EXPECT_EQ(std::string(marker.text, marker.length), c.expect);
    EXPECT_EQ(marker.length, c.expect.size());
    EXPECT_EQ(marker.text[marker.length], '\0');
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatPidMarker,
                         testing::Values(MarkerCase{0, "### PID=0 ###\n"}, MarkerCase{4, "### PID=4 ###\n"},
                                         MarkerCase{1000, "### PID=1000 ###\n"},
                                         MarkerCase{4294967295u, "### PID=4294967295 ###\n"}));

// The fixed text takes 8 characters before the digits and 5 after, line feed included: 13 + 1 = 14
// for 4, and 13 + 10 = 23 for the largest 32-bit id.
TEST(FormatPidMarker, LengthIsThirteenPlusDigits) {
    EXPECT_EQ(formatPidMarker(4).length, 14u);
    EXPECT_EQ(formatPidMarker(4294967295u).length, 23u);
}

// The usual meaning is reversed: 0 reports a child that was not created or not released, 1 a
// released child or a missing request.
TEST(ExitStatus, FailedStartIsZeroOrdinaryEndIsOne) {
    EXPECT_EQ(exitStatusFor(ChildRunOutcome::NotCreated), 0);
    EXPECT_EQ(exitStatusFor(ChildRunOutcome::ReleaseFailed), 0);
    EXPECT_EQ(exitStatusFor(ChildRunOutcome::Released), 1);
    EXPECT_EQ(exitStatusWithoutRequest(1), 1);
}

}  // namespace
