// SPDX-License-Identifier: MIT
// The options reader of tav_on: one table of options texts and what each must
// give, observed through tav_status() and the calls the fake platform saw.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "core_test.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The fake's process table for every case.
constexpr int kWorkerPid = 4242;  // "worker", alive
constexpr int kLivePid = 1234;    // alive, no name
constexpr int kDeadPid = 999;     // not alive
constexpr int kGhostPid = 555;    // "ghost", found by name but not alive
// The fake's table holds the 255-byte name while the options carry 300 letters, so this pid is
// found only when the reader cuts the name before it looks it up.
constexpr int kLongPid = 4343;    // the 255-byte cut of a long ASCII name
// 128 two-byte characters are 256 bytes, one over the limit of 255. Cutting at 255 would split the
// last one, so 127 characters, 254 bytes, are left to look up.
constexpr int kWidePid = 4444;    // the 254-byte cut of 128 two-byte characters

// Repeats whole strings, so a multi-byte character stays intact in each copy. With n of 0 or less
// the result is empty.
std::string rep(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kE = "\xC3\xA9";              // e acute, two bytes
const std::string kEuro = "\xE2\x82\xAC";       // euro sign, three bytes
const std::string kSmile = "\xF0\x9F\x98\x80";  // emoji, four bytes

// One row of the table. An empty error means that tav_on must succeed and the fields after it are
// compared with the report. Otherwise the call must fail, and of those fields just lookup is still
// checked.
struct OptCase {
    std::string why;
    // Not owned: the pointer must outlive cases() and the copies gtest makes of the row. Literals
    // do so by themselves, and built texts go through keep().
    const char *json;   // the options text (NULL allowed)
    std::string error;  // non-empty: tav_on fails with exactly this text
    // For a hold:
    std::string mode;
    // Compared with remaining_s for "minutes" alone; in the other modes the report must show 0
    // whatever stands here.
    int64_t seconds = 0;  // length of a "minutes" hold; 0: it must end by itself
    // The pid the report must show. For while_process it is the one the lookup gave, and it stays
    // 0 in modes that ignore a "pid" in the options.
    int64_t pid = 0;
    int keep_display = 0;
    std::string name;
    // Checked for refused cases as well, because some refusals come after the lookup: "ghost" is
    // looked up, found, and then turned down as not alive.
    std::string lookup;  // name passed to find_process ("" = no lookup)
    std::string what;    // the inhibitor's what; "" for the one keep_display gives
};

// gtest names a failing case by this instead of its bytes.
void PrintTo(const OptCase &c, std::ostream *os) { *os << (c.json ? c.json : "NULL"); }

// Keeps the texts of generated options alive for the table (a deque never
// moves its elements).
const char *keep(std::string s) {
    // Static, so the texts last until the process ends, long after cases() has returned. A short
    // string may keep its characters inside the object itself, so moving an element would leave
    // the returned pointer dangling.
    static std::deque<std::string> texts;
    texts.push_back(std::move(s));
    return texts.back().c_str();
}

// Builds a row that must succeed: error stays empty, which is what the test branches on. what
// stays empty too, so want_what() derives it from keep_display unless blocking() sets it.
OptCase hold(std::string why, const char *json, std::string mode, int64_t seconds = 0, int64_t pid = 0,
             int keep_display = 0, std::string name = "", std::string lookup = "") {
    OptCase c;
    c.why = std::move(why);
    c.json = json;
    c.mode = std::move(mode);
    c.seconds = seconds;
    c.pid = pid;
    c.keep_display = keep_display;
    c.name = std::move(name);
    c.lookup = std::move(lookup);
    return c;
}

// c, whose inhibitor blocks what.
OptCase blocking(OptCase c, std::string what) {
    // c is a copy, so wrapping a row in blocking() changes this one field and keeps all that
    // hold() filled in.
    c.what = std::move(what);
    return c;
}

// What the inhibitor of a hold of the table blocks.
std::string want_what(const OptCase &c) {
    // A text given by blocking() wins over the derived one. Rows with "lid" or "shutdown" set to
    // true need it, since the fallback below looks at keep_display alone and would expect no
    // "shutdown".
    if (!c.what.empty()) return c.what;
    return c.keep_display ? "idle:sleep:handle-lid-switch" : "idle:sleep";
}

// Builds a row that must be refused. The hold's fields keep their defaults because
// expect_refused() does not read them. lookup is to be given when the refusal comes after the
// search by name.
OptCase fails(std::string why, const char *json, std::string error, std::string lookup = "") {
    OptCase c;
    c.why = std::move(why);
    c.json = json;
    c.error = std::move(error);
    c.lookup = std::move(lookup);
    return c;
}

// Each row becomes a test of its own. Its position is part of the test's name (see case_name), so
// a row put in the middle renumbers the tests after it.
std::vector<OptCase> cases() {
    // What is left of the 300-letter names below after the cut at 255 bytes; a255 is also a name
    // that just fits.
    const std::string a255(255, 'a'), b255(255, 'b');
    // The raw string stops right before the value, and the ordinary literal at the end closes the
    // quote and the object. The other generated texts are put together in the same way.
    const char *long_ascii = keep(R"({"mode":"while_process","name":")" + std::string(300, 'a') + "\"}");
    // No process of this name is in the fake's table, so the case is refused, and the error must
    // quote the 255 letters looked up, not the 300 given.
    const char *long_missing = keep(R"({"mode":"while_process","name":")" + std::string(300, 'b') + "\"}");
    const char *wide128_proc = keep(R"({"mode":"while_process","name":")" + rep(kE, 128) + "\"}");
    const char *wide128 = keep(R"({"name":")" + rep(kE, 128) + "\"}");
    // 127 * 2 = 254 bytes, under the limit, so nothing is cut. The result equals that of the
    // 128-character text, which shows that the cut drops exactly one character there.
    const char *wide127 = keep(R"({"name":")" + rep(kE, 127) + "\"}");
    // The leading "a" shifts the characters off the limit: 1 + 84 * 3 = 253 fits, and the 85th
    // would end at byte 256. Without it 85 * 3 = 255 would fit exactly and no character would
    // straddle the cut.
    const char *euro = keep(R"({"name":"a)" + rep(kEuro, 86) + "\"}");
    // 64 * 4 = 256 bytes. The 64th character covers bytes 253 to 256 and goes as a whole, leaving
    // 63 * 4 = 252.
    const char *smile = keep(R"({"name":")" + rep(kSmile, 64) + "\"}");
    // Exactly at the limit, to catch a cut that comes one byte early.
    const char *name255 = keep(R"({"name":")" + a255 + "\"}");

    // Rows stand on both sides of each limit: 35791394 minutes are 2147483640 s and still fit in
    // 32 bits, while one minute more makes 2147483700 and saturates at 2147483647. Where a text
    // breaks two rules, the expected error pins which check comes first: an unknown mode is
    // reported before a bad pid or bad minutes.
    return {
        // ---- the frame and the key table
        hold("NULL takes an indefinite hold", nullptr, "indefinite"),
        hold("empty text takes an indefinite hold", "", "indefinite"),
        hold("empty object gives every default", "{}", "indefinite"),
        hold("white space around the object", " \n\t{ } \r\n", "indefinite"),
        hold("name is reported in any mode", R"({"name":"nightly build"})", "indefinite", 0, 0, 0, "nightly build"),
        hold("indefinite ignores pid, seconds and minutes",
             R"({"mode":"indefinite","pid":1234,"seconds":5,"minutes":3})", "indefinite"),
        hold("mode of another type gives indefinite", R"({"mode":5})", "indefinite"),
        hold("mode null gives indefinite", R"({"mode":null})", "indefinite"),
        hold("first mode member wins although not a string", R"({"mode":5,"mode":"minutes"})", "indefinite"),
        hold("first mode member wins", R"({"mode":"while_pid","mode":"indefinite","pid":1234})", "while_pid", 0,
             kLivePid),
        hold("keys differing in case are ignored",
             R"({"Mode":"minutes","MODE":"while_pid","Keep_Display":true,"Name":"x","other":[1,{"a":2}]})",
             "indefinite"),
        hold("first name member wins", R"({"name":"first","name":"second"})", "indefinite", 0, 0, 0, "first"),
        hold("first name member wins although not a string", R"({"name":5,"name":"second"})", "indefinite"),
        hold("first keep_display member wins", R"({"keep_display":true,"keep_display":false})", "indefinite", 0, 0,
             1),
        hold("escaped NUL ends the name", R"({"name":"ab\u0000cd"})", "indefinite", 0, 0, 0, "ab"),
        hold("escapes in the name are decoded", R"({"name":"a\"b\\c\/d\u00e9"})", "indefinite", 0, 0, 0,
             "a\"b\\c/d" + kE),

        // ---- keep_display types
        hold("keep_display true", R"({"keep_display":true})", "indefinite", 0, 0, 1),
        hold("keep_display 1", R"({"keep_display":1})", "indefinite", 0, 0, 1),
        hold("keep_display -1", R"({"keep_display":-1})", "indefinite", 0, 0, 1),
        hold("keep_display 4294967297: low bits 1", R"({"keep_display":4294967297})", "indefinite", 0, 0, 1),
        hold("keep_display 2^64-1", R"({"keep_display":18446744073709551615})", "indefinite", 0, 0, 1),
        hold("keep_display false", R"({"keep_display":false})", "indefinite"),
        hold("keep_display 0", R"({"keep_display":0})", "indefinite"),
        hold("keep_display 1.0 is a real", R"({"keep_display":1.0})", "indefinite"),
        hold("keep_display 1e0 is a real", R"({"keep_display":1e0})", "indefinite"),
        hold("keep_display string", R"({"keep_display":"true"})", "indefinite"),
        hold("keep_display null", R"({"keep_display":null})", "indefinite"),
        hold("keep_display 4294967296: low bits 0", R"({"keep_display":4294967296})", "indefinite"),
        hold("keep_display -4294967296: low bits 0", R"({"keep_display":-4294967296})", "indefinite"),
        hold("keep_display array", R"({"keep_display":[1]})", "indefinite"),
        hold("keep_display goes with every mode", R"({"mode":"while_pid","pid":1234,"keep_display":true})",
             "while_pid", 0, kLivePid, 1),

        // ---- lid and shutdown: true/false, any other type is false
        blocking(hold("lid true blocks the lid switch alone", R"({"lid":true})", "indefinite"),
                 "idle:sleep:handle-lid-switch"),
        blocking(hold("shutdown true", R"({"shutdown":true})", "indefinite"), "idle:sleep:shutdown"),
        blocking(hold("lid and shutdown", R"({"lid":true,"shutdown":true})", "indefinite"),
                 "idle:sleep:shutdown:handle-lid-switch"),
        blocking(hold("keep_display with lid", R"({"keep_display":true,"lid":true})", "indefinite", 0, 0, 1),
                 "idle:sleep:handle-lid-switch"),
        blocking(hold("keep_display with lid false keeps the lid switch", R"({"keep_display":true,"lid":false})",
                      "indefinite", 0, 0, 1),
                 "idle:sleep:handle-lid-switch"),
        blocking(hold("keep_display with shutdown", R"({"keep_display":1,"shutdown":true})", "indefinite", 0, 0, 1),
                 "idle:sleep:shutdown:handle-lid-switch"),
        blocking(hold("lid and shutdown in a bound mode",
                      R"({"mode":"minutes","seconds":5,"lid":true,"shutdown":true,"name":"job"})", "minutes", 5, 0,
                      0, "job"),
                 "idle:sleep:shutdown:handle-lid-switch"),
        hold("lid false", R"({"lid":false,"shutdown":false})", "indefinite"),
        hold("lid 1 is not true", R"({"lid":1,"shutdown":1})", "indefinite"),
        hold("lid as a string", R"({"lid":"true","shutdown":"yes"})", "indefinite"),
        hold("lid null, shutdown an object", R"({"lid":null,"shutdown":{}})", "indefinite"),
        blocking(hold("first lid member wins", R"({"lid":true,"lid":false,"shutdown":0,"shutdown":true})",
                      "indefinite"),
                 "idle:sleep:handle-lid-switch"),
        hold("any and grace_s of any type leave other modes alone",
             R"({"any":true,"grace_s":"x","mode":"while_pid","pid":1234})", "while_pid", 0, kLivePid),
        hold("while_process with any and grace_s", R"({"mode":"while_process","name":"worker","any":true,"grace_s":30})",
             "while_process", 0, kWorkerPid, 0, "worker", "worker"),
        hold("grace_s out of range is held to its bounds",
             R"({"mode":"while_process","name":"worker","any":1,"grace_s":-5})", "while_process", 0, kWorkerPid, 0,
             "worker", "worker"),

        // ---- minutes
        hold("minutes 30", R"({"mode":"minutes","minutes":30})", "minutes", 1800),
        hold("minutes 1.5", R"({"mode":"minutes","minutes":1.5})", "minutes", 90),
        hold("minutes 0.001 rounds to 0 and is raised to 1", R"({"mode":"minutes","minutes":0.001})", "minutes", 1),
        hold("minutes 1e-300 is raised to 1", R"({"mode":"minutes","minutes":1e-300})", "minutes", 1),
        hold("minutes 0.11 round to 7 (6.6 + 0.5)", R"({"mode":"minutes","minutes":0.11})", "minutes", 7),
        hold("minutes 0.105 round to 6 (6.3 + 0.5)", R"({"mode":"minutes","minutes":0.105})", "minutes", 6),
        hold("seconds 45", R"({"mode":"minutes","seconds":45})", "minutes", 45),
        hold("seconds win over minutes", R"({"mode":"minutes","seconds":45,"minutes":10})", "minutes", 45),
        hold("seconds 7.9 truncate to 7", R"({"mode":"minutes","seconds":7.9})", "minutes", 7),
        hold("seconds 0 with minutes -3: a 0 s hold", R"({"mode":"minutes","seconds":0,"minutes":-3})", "minutes",
             0),
        hold("seconds -0.5 truncate to 0: a 0 s hold", R"({"mode":"minutes","seconds":-0.5,"minutes":10})",
             "minutes", 0),
        hold("seconds -1 count as absent", R"({"mode":"minutes","seconds":-1,"minutes":2})", "minutes", 120),
        hold("seconds as a string count as absent", R"({"mode":"minutes","seconds":"5","minutes":1})", "minutes",
             60),
        hold("first seconds member wins although not a number",
             R"({"mode":"minutes","seconds":"5","seconds":9,"minutes":1})", "minutes", 60),
        hold("seconds -1e300 saturate low and count as absent",
             R"({"mode":"minutes","seconds":-1e300,"minutes":1})", "minutes", 60),
        hold("seconds 2147483647", R"({"mode":"minutes","seconds":2147483647})", "minutes", 2147483647),
        hold("seconds 4294967296 saturate", R"({"mode":"minutes","seconds":4294967296})", "minutes", 2147483647),
        hold("seconds 1e300 saturate", R"({"mode":"minutes","seconds":1e300})", "minutes", 2147483647),
        hold("seconds beyond 64 bits saturate", R"({"mode":"minutes","seconds":99999999999999999999})", "minutes",
             2147483647),
        hold("minutes 35791394", R"({"mode":"minutes","minutes":35791394})", "minutes", 2147483640),
        hold("minutes 35791395 saturate", R"({"mode":"minutes","minutes":35791395})", "minutes", 2147483647),
        hold("minutes 1e300 saturate", R"({"mode":"minutes","minutes":1e300})", "minutes", 2147483647),
        hold("minutes ignores pid, keeps name",
             R"({"mode":"minutes","seconds":5,"pid":1234,"name":"job","keep_display":1})", "minutes", 5, 0, 1, "job"),
        hold("escaped NUL ends the mode text", R"({"mode":"minutes\u0000junk","seconds":7})", "minutes", 7),

        // ---- while_pid / while_process
        hold("while_pid", R"({"mode":"while_pid","pid":1234})", "while_pid", 0, kLivePid),
        hold("while_pid 1234.9 truncates", R"({"mode":"while_pid","pid":1234.9})", "while_pid", 0, kLivePid),
        hold("while_pid ignores seconds and minutes",
             R"({"mode":"while_pid","pid":1234,"seconds":5,"minutes":2,"name":"job"})", "while_pid", 0, kLivePid, 0,
             "job"),
        hold("while_process looks the name up", R"({"mode":"while_process","name":"worker"})", "while_process", 0,
             kWorkerPid, 0, "worker", "worker"),
        hold("while_process ignores pid", R"({"mode":"while_process","name":"worker","pid":1234})", "while_process",
             0, kWorkerPid, 0, "worker", "worker"),
        hold("while_process name ends at an escaped NUL", R"({"mode":"while_process","name":"worker\u0000x"})",
             "while_process", 0, kWorkerPid, 0, "worker", "worker"),
        hold("while_process looks up the 255-byte cut", long_ascii, "while_process", 0, kLongPid, 0, a255, a255),
        hold("while_process looks up the cut on a character boundary", wide128_proc, "while_process", 0, kWidePid, 0,
             rep(kE, 127), rep(kE, 127)),

        // ---- the name cut
        hold("255 bytes are kept whole", name255, "indefinite", 0, 0, 0, a255),
        hold("128 two-byte characters keep 127 (254 bytes)", wide128, "indefinite", 0, 0, 0, rep(kE, 127)),
        hold("127 two-byte characters are kept whole", wide127, "indefinite", 0, 0, 0, rep(kE, 127)),
        hold("three-byte character straddling the cut is dropped", euro, "indefinite", 0, 0, 0, "a" + rep(kEuro, 84)),
        hold("four-byte character straddling the cut is dropped", smile, "indefinite", 0, 0, 0, rep(kSmile, 63)),

        // ---- parse failures
        fails("white space only", " ", reason("invalid_options")),
        fails("unclosed object", "{", reason("invalid_options")),
        fails("comment", "{/*c*/}", reason("invalid_options")),
        fails("trailing comma", R"({"mode":"minutes",})", reason("invalid_options")),
        fails("text after the value", "{} x", reason("invalid_options")),
        fails("two values", "{}{}", reason("invalid_options")),
        fails("byte order mark", "\xEF\xBB\xBF{}", reason("invalid_options")),
        fails("invalid UTF-8", "{\"name\":\"\xFF\"}", reason("invalid_options")),
        fails("NaN literal", R"({"seconds":NaN})", reason("invalid_options")),
        fails("number too large for a double", R"({"mode":"minutes","seconds":1e400})", reason("invalid_options")),
        fails("single quotes", "{'mode':'minutes'}", reason("invalid_options")),
        fails("array root", "[]", reason("options_not_object")),
        fails("null root", "null", reason("options_not_object")),
        fails("number root", "5", reason("options_not_object")),
        fails("string root", "\"minutes\"", reason("options_not_object")),
        fails("true root", "true", reason("options_not_object")),

        // ---- mode rules, in their order
        fails("minutes without minutes and seconds", R"({"mode":"minutes"})",
              reason("minutes_required")),
        fails("minutes 0", R"({"mode":"minutes","minutes":0})", reason("minutes_required")),
        fails("minutes -2", R"({"mode":"minutes","minutes":-2})", reason("minutes_required")),
        fails("minutes as a string", R"({"mode":"minutes","minutes":"5"})",
              reason("minutes_required")),
        fails("seconds -1 and minutes 0", R"({"mode":"minutes","seconds":-1,"minutes":0})",
              reason("minutes_required")),
        fails("seconds as a string and no minutes", R"({"mode":"minutes","seconds":"3"})",
              reason("minutes_required")),
        fails("while_pid without pid", R"({"mode":"while_pid"})", reason("pid_required")),
        fails("while_pid with a string pid", R"({"mode":"while_pid","pid":"1234"})", reason("pid_required")),
        fails("while_pid 0", R"({"mode":"while_pid","pid":0})", reason("pid_required")),
        fails("while_pid 0.9 truncates to 0", R"({"mode":"while_pid","pid":0.9})", reason("pid_required")),
        fails("while_pid -5", R"({"mode":"while_pid","pid":-5})", reason("pid_required")),
        fails("while_pid -1e300 saturates low", R"({"mode":"while_pid","pid":-1e300})",
              reason("pid_required")),
        fails("while_process without name", R"({"mode":"while_process","pid":1234})", reason("name_required")),
        fails("while_process with an empty name", R"({"mode":"while_process","name":""})",
              reason("name_required")),
        fails("while_process with a number name", R"({"mode":"while_process","name":5})",
              reason("name_required")),
        fails("while_process name starting with NUL", R"({"mode":"while_process","name":"\u0000x"})",
              reason("name_required")),
        fails("mode differing in case", R"({"mode":"MINUTES","minutes":5})", reason("unknown_mode", "MINUTES")),
        fails("empty mode", R"({"mode":""})", reason("unknown_mode", "")),
        fails("mode with a leading space", R"({"mode":" indefinite"})", reason("unknown_mode", " indefinite")),
        fails("mode ends at an escaped NUL", R"({"mode":"bogus\u0000minutes"})", reason("unknown_mode", "bogus")),
        fails("unknown mode before any value check", R"({"mode":"bogus","pid":-1,"minutes":-1})",
              reason("unknown_mode", "bogus")),
        fails("process not found", R"({"mode":"while_process","name":"nosuch"})", reason("process_not_found", "nosuch"),
              "nosuch"),
        fails("process not found names the cut", long_missing, reason("process_not_found", b255.c_str()), b255),
        fails("lookup result 0 counts as not found", R"({"mode":"while_process","name":"zero"})",
              reason("process_not_found", "zero"), "zero"),
        fails("found process not alive", R"({"mode":"while_process","name":"ghost"})", reason("pid_not_alive", 555),
              "ghost"),
        fails("while_pid not alive", R"({"mode":"while_pid","pid":999})", reason("pid_not_alive", 999)),
        fails("while_pid 4294967296 saturates", R"({"mode":"while_pid","pid":4294967296})",
              reason("pid_not_alive", 2147483647)),
        fails("while_pid 1e300 saturates", R"({"mode":"while_pid","pid":1e300})", reason("pid_not_alive", 2147483647)),
    };
}

// Takes the parameter through WithParamInterface because coretest::Fixture is already a gtest test
// class; TestWithParam would bring in a second Test base.
class Options : public coretest::Fixture, public ::testing::WithParamInterface<OptCase> {};

// The process table every case sees.
void fill_process_table() {
    // The names here must match the lookup texts of the table byte for byte, and the pids those of
    // its expected reports and errors.
    fake::add_process("worker", kWorkerPid);
    // Registered by pid alone, so while_pid accepts it although no name leads to it.
    fake::set_alive(kLivePid, true);
    fake::set_alive(kDeadPid, false);
    // The search by name succeeds and the check for life then fails, so the error is
    // "pid_not_alive" with 555 rather than "process_not_found".
    fake::add_process("ghost", kGhostPid, false);
    // The name goes in already cut, so a lookup with all 300 letters would miss it and fail the
    // case.
    fake::add_process(std::string(255, 'a'), kLongPid);
    fake::add_process(rep(kE, 127), kWidePid);
    // Makes the lookup answer with pid 0. That must be reported as "process_not_found", unlike the
    // dead "ghost", which has a real pid.
    fake::add_process("zero", 0, false);
}

// A refused case: its failure text, and nothing taken or left behind.
void expect_refused(const OptCase &c, int rc, const fake::Counts &n, int threads) {
    // n was copied right after tav_on, and threads was counted before it, so both show what the
    // refused call itself did.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(tav_last_error()), c.error);
    // Every check comes before the inhibitor: nothing was taken.
    EXPECT_EQ(n.takes, 0);
    EXPECT_EQ(n.held, 0);
    // The report must equal that of no hold at all, so neither the mode nor the name of the
    // refused text may show up in it.
    EXPECT_EQ(status_text(), kResetReport);
    // The count is the one from before the call: no watcher may have been left running.
    EXPECT_EQ(coretest::thread_count(), threads);
}

// A 0-second hold.  The clock stands still: only a deadline at the commit
// itself is ever reached, and the watcher then ends the hold by itself.
void expect_ended_by_watcher() {
    // The 5000 ms bound how long the test waits, while the fake's clock does not advance. Stopping
    // here on failure keeps the checks below from reading a release that has not come.
    ASSERT_TRUE(coretest::wait_released(5000)) << "a 0-second hold did not end";
    const std::vector<pid_t> by = fake::effective_release_tids();
    // Exactly one release took effect, so the hold was not ended twice. The size is asserted first
    // because by[0] would be out of range in an empty list.
    ASSERT_EQ(by.size(), 1u);
    // The release ran on a thread other than the test's, which tells the watcher's work from an
    // end made inside tav_on.
    EXPECT_NE(by[0], fake::tid());
    EXPECT_EQ(status_text(), kResetReport);
}

// A hold that is on: its report and its watcher; then tav_off ends it.
void expect_hold_on(const OptCase &c, const fake::Counts &n, int threads) {
    const std::string text = status_text();
    const coretest::Report r = parse_report(text);
    // Stops here when the text could not be parsed, since the fields of r would then say nothing
    // about the hold.
    ASSERT_TRUE(r.ok) << text;
    EXPECT_EQ(r.active, 1);
    EXPECT_EQ(r.mode, c.mode);
    // With the clock standing still the report shows the whole length.
    EXPECT_EQ(r.remaining_s, c.mode == "minutes" ? c.seconds : 0);
    // The report gives 0 or 1 whatever number was in the options: "keep_display" of -1 must come
    // out as 1.
    EXPECT_EQ(r.keep_display, c.keep_display);
    EXPECT_EQ(r.mechanism, "systemd-inhibit");
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.name, c.name);
    char *detailed = tav_report();
    // Building a std::string from a null pointer is undefined, so a failed report has to end the
    // check here.
    ASSERT_NE(detailed, nullptr);
    // Copied first so that the library's string can be freed at once and the text is still there
    // for the failure message.
    const std::string dtext = detailed;
    tav_free_string(detailed);
    // The quotes around the value are part of the search. Without the closing one, "idle:sleep"
    // would also match a report that says "idle:sleep:shutdown".
    EXPECT_NE(dtext.find("\"what\":\"" + want_what(c) + "\""), std::string::npos) << dtext;
    EXPECT_EQ(n.held, 1);
    EXPECT_EQ(coretest::thread_count(), threads + 1);  // every hold has its watcher

    tav_off();
    // Counted afresh: n is a copy from before tav_off and would still say 1.
    EXPECT_EQ(fake::counts().held, 0);
    EXPECT_EQ(status_text(), kResetReport);
}

TEST_P(Options, GiveTheHoldOrTheErrorOfTheTable) {
    const OptCase &c = GetParam();
    fill_process_table();
    // Taken before tav_on as the base for both outcomes: a refusal must leave this number, and a
    // running hold adds one to it.
    const int threads = coretest::thread_count();

    // The text is only read.
    std::vector<char> buf;
    // The + 1 takes the closing NUL along. It also gives the empty text one byte, so buf.data()
    // points at a real empty string and the case stays apart from the NULL one.
    if (c.json) buf.assign(c.json, c.json + std::strlen(c.json) + 1);
    // Leaves a text that neither outcome may keep: success must clear it to "", and a refusal must
    // replace it with its own reason.
    tav_set_error("stale");
    const int rc = tav_on(c.json ? buf.data() : nullptr);
    if (c.json) {
        EXPECT_STREQ(buf.data(), c.json);
    }

    const std::vector<std::string> lookups = fake::lookups();
    if (c.lookup.empty()) {
        // The message is evaluated just when the check fails, and then the list has an element, so
        // front() is valid.
        EXPECT_TRUE(lookups.empty()) << "looked up " << lookups.front();
    } else {
        // One lookup and no more, with the name as cut: tav_on may not search again with another
        // spelling.
        EXPECT_EQ(lookups, std::vector<std::string>{c.lookup});
    }

    // One copy for all the branches below. A 0-second hold may already be over by now, so held is
    // compared for the other outcomes but not for that one, while takes stays at 1 either way.
    const fake::Counts n = fake::counts();
    if (!c.error.empty()) return expect_refused(c, rc, n, threads);
    ASSERT_EQ(rc, 1) << tav_last_error();
    // A successful call must have cleared the "stale" text set above.
    EXPECT_STREQ(tav_last_error(), "");
    EXPECT_EQ(n.takes, 1);
    // The fake records the kinds the core asked for: TAV_WHAT_* bits; a
    // display kept on asks for idle too (the portal's flag 8).
    const std::string what = want_what(c);
    // The lid bit comes from the expected text, so "lid" and "keep_display" both set it, while the
    // idle bit comes from keep_display alone. {"lid":true} thus gives the lid bit by itself, and
    // {"keep_display":1,"shutdown":true} gives all three.
    const int kinds = (what.find("handle-lid-switch") != std::string::npos ? TAV_WHAT_LID : 0) |
                      (what.find("shutdown") != std::string::npos ? TAV_WHAT_SHUTDOWN : 0) |
                      (c.keep_display ? TAV_WHAT_IDLE : 0);
    EXPECT_EQ(n.last_keep_display, kinds);
    EXPECT_EQ(n.last_mechanism_size, TAV_MECHANISM_SIZE);
    // Must come before expect_hold_on(): the watcher may end such a hold at any moment, so its
    // report and thread count could not be compared reliably.
    if (c.mode == "minutes" && c.seconds == 0) return expect_ended_by_watcher();
    expect_hold_on(c, n, threads);
}

// gtest wants parameter names that are unique and made of letters, digits and underscores. The
// index keeps two rows apart even if their texts become equal here; the first row becomes
// "0_NULL_takes_an_indefinite_hold".
std::string case_name(const ::testing::TestParamInfo<OptCase> &info) {
    std::string s = std::to_string(info.index) + "_";
    // The cast matters because isalnum() is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char ch : info.param.why) s += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
    return s;
}

INSTANTIATE_TEST_SUITE_P(Table, Options, ::testing::ValuesIn(cases()), case_name);

// "grace_s" takes any JSON number, one beyond a double's range too, held to
// 0 ... 3600 s; such a number anywhere else still refuses the text.
TEST(OptionsGrace, EveryNumberIsHeldToItsBounds) {
    // Calls the parser directly, without a fixture or a hold, because the checks of the table
    // above do not compare the grace time.
    struct row {
        const char *json;
        int32_t result;
        // In milliseconds, so the upper bound of 3600 s reads 3600000. Compared for accepted texts
        // alone; the 0 in the refused rows is not checked.
        int64_t grace_ms;
    };
    // The first "grace_s" member counts: 1e999 followed by 2 gives the upper bound, not 2000. A
    // huge number in a second "grace_s", in "seconds" (which this mode does not use) or deep
    // inside an unknown key refuses the whole text.
    const row rows[] = {
        {R"({"mode":"while_process","name":"w","any":true,"grace_s":30})", tav_core::PARSE_OK, 30000},
        {R"({"mode":"while_process","name":"w","any":true,"grace_s":1e999})", tav_core::PARSE_OK, 3600000},
        {R"({"mode":"while_process","name":"w","any":true,"grace_s":-1e999})", tav_core::PARSE_OK, 0},
        {R"({"mode":"while_process","name":"w","any":true,"grace_s":1e999,"grace_s":2})", tav_core::PARSE_OK, 3600000},
        {R"({"mode":"while_process","name":"w","grace_s":1e999,"seconds":1e999})", tav_core::PARSE_INVALID, 0},
        {R"({"mode":"while_process","name":"w","grace_s":5,"x":[[{"y":-1e999}]]})", tav_core::PARSE_INVALID, 0},
        {R"({"mode":"while_process","name":"w","grace_s":2,"grace_s":1e999})", tav_core::PARSE_INVALID, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.json);
        // Made anew for each row, so a value read from one text cannot pass for the result of the
        // next.
        tav_core::parsed_options p;
        tav_core::parse_options(r.json, &p);
        EXPECT_EQ(p.result, r.result);
        // A refused text promises nothing about the request, so its fields are left alone.
        if (r.result == tav_core::PARSE_OK) {
            EXPECT_EQ(p.req.grace_ms, r.grace_ms);
        }
    }
}

}  // namespace

namespace {

// The keys of the battery rules, of the match and of the wait for a first
// process: their values as read, held to their bounds; any other type is
// the default.
TEST(OptionsReach, RulesMatchAndWaitAreReadAndHeld) {
    struct row {
        const char *json;
        // ac_only is set by true alone, not by 1. The floor is truncated and held to 0 ... 99, so
        // 20.9 gives 20, 0.5 gives 0 and 100 gives 99. match_args needs exactly "args", in lower
        // case.
        int32_t ac_only, floor, match_args;
        // In milliseconds and, unlike the floor, with the fraction kept: 0.25 s gives 250. 7200 s
        // is held to 3600000, and -1 to 0.
        int64_t wait_ms;
    };
    // Every row must parse: here a value of the wrong type or out of range falls back or is held
    // to a bound, and does not refuse the text.
    const row rows[] = {
        {R"({})", 0, 0, 0, 0},
        {R"({"ac_only":true,"battery_floor":20})", 1, 20, 0, 0},
        {R"({"ac_only":1,"battery_floor":"20"})", 0, 0, 0, 0},
        {R"({"battery_floor":20.9})", 0, 20, 0, 0},
        {R"({"battery_floor":0.5})", 0, 0, 0, 0},
        {R"({"battery_floor":-3})", 0, 0, 0, 0},
        {R"({"battery_floor":100})", 0, 99, 0, 0},
        {R"({"battery_floor":1e300})", 0, 99, 0, 0},
        {R"({"mode":"while_process","name":"b.py","match":"args"})", 0, 0, 1, 0},
        {R"({"mode":"while_process","name":"b.py","match":"ARGS"})", 0, 0, 0, 0},
        {R"({"mode":"while_process","name":"b.py","match":"name"})", 0, 0, 0, 0},
        {R"({"mode":"while_process","name":"b","any":true,"wait_s":30})", 0, 0, 0, 30000},
        {R"({"mode":"while_process","name":"b","any":true,"wait_s":0.25})", 0, 0, 0, 250},
        {R"({"mode":"while_process","name":"b","any":true,"wait_s":7200})", 0, 0, 0, 3600000},
        {R"({"mode":"while_process","name":"b","any":true,"wait_s":-1})", 0, 0, 0, 0},
        {R"({"mode":"while_process","name":"b","any":true,"wait_s":"30"})", 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.json);
        tav_core::parsed_options p;
        tav_core::parse_options(r.json, &p);
        // An assert, so the first text that is refused ends the test before the fields of its
        // request are compared.
        ASSERT_EQ(p.result, tav_core::PARSE_OK);
        EXPECT_EQ(p.req.ac_only, r.ac_only);
        EXPECT_EQ(p.req.battery_floor, r.floor);
        EXPECT_EQ(p.req.match_args, r.match_args);
        EXPECT_EQ(p.req.wait_ms, r.wait_ms);
    }
}

}  // namespace
