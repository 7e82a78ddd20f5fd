// SPDX-License-Identifier: MIT
// The error slot: set, clear and read, its cut at 511 bytes, threads that fail
// at once, a fork in the middle of a write, and texts cut inside a UTF-8
// character.  Meant to run under ThreadSanitizer as well.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "core_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether text is well-formed UTF-8 (no overlong forms or surrogates checked:
// the cut only has to keep whole sequences).
bool valid_utf8(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Texts of distinct lengths and contents, so that a mix of two is never one
// of them: short, mid-length, and one that fills the slot.
std::vector<std::string> storm_texts() {
    return {"invalid options_json", "while_process requires name" + std::string(90, 'n'),
            "pid 4242 is not alive" + std::string(300, 'p'), std::string(511, 'z')};
}

// Writers repeat their own text (one also empties the slot) until the readers
// are done; every read must be one whole text or "".
TEST(ErrorSlotThreads, ReadersNeverSeeATornText) {
    const std::vector<std::string> texts = storm_texts();
    constexpr int kReaders = 2;
    constexpr int kReads = 150000;  // per reader
    std::atomic<int> readers_left{kReaders};
    std::atomic<long> writes{0};
    std::vector<std::thread> writers;
    for (size_t w = 0; w < texts.size(); ++w) {
        writers.emplace_back([&, w] {
            while (readers_left.load(std::memory_order_relaxed) > 0) {
                tav_set_error("%s", texts[w].c_str());
                if (w == 0) tav_clear_error();
                writes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < kReads; ++i) {
                const std::string got = tav_last_error();
                bool whole = got.empty();
                for (const std::string &t : texts) whole = whole || got == t;
                if (!whole && torn.fetch_add(1) < 5) ADD_FAILURE() << "torn text of " << got.size() << " bytes: " << got.substr(0, 60);
            }
            readers_left.fetch_sub(1);
        });
    }
    for (std::thread &t : readers) t.join();
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(torn.load(), 0) << "torn reads of " << kReaders * kReads;
    EXPECT_GT(writes.load(), 0);
}

// What tav_last_error returned stays as it was while other threads fail,
// until this thread's next call.
TEST(ErrorSlotThreads, ReturnedTextIsTheCallersOwnCopy) {
    tav_set_error("mine %d", 1);
    const char *mine = tav_last_error();
    std::thread other([] {
        for (int i = 0; i < 1000; ++i) tav_set_error("other %d", i);
        EXPECT_STREQ(tav_last_error(), "other 999");
    });
    other.join();
    EXPECT_STREQ(mine, "mine 1");
    EXPECT_STREQ(tav_last_error(), "other 999");
    tav_clear_error();
}

// A child forked while other threads write the slot must be able to use it at
// once: a write cut short by the fork may not leave it locked in the child.
TEST(ErrorSlotThreads, ChildForkedDuringWritesCanUseTheSlot) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            const std::string text(w ? 500 : 40, w ? 'w' : 'v');
            while (!stop.load(std::memory_order_relaxed)) tav_set_error("%s", text.c_str());
        });
    }
    int hung = 0, failed = 0;
    for (int i = 0; i < 200 && hung == 0; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(3);
            (void)tav_last_error();
            tav_set_error("child %d", i);
            const bool ok = std::strcmp(tav_last_error(), ("child " + std::to_string(i)).c_str()) == 0;
            tav_clear_error();
            _exit(ok && tav_last_error()[0] == '\0' ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM) ++hung;
        else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
    }
    stop = true;
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(hung, 0) << "children that hung in the error slot";
    EXPECT_EQ(failed, 0) << "children that read back a wrong text";
    tav_clear_error();
}

// A text cut at 511 bytes ends on a character boundary and stays valid UTF-8;
// a character that ends at byte 511 is kept whole.
TEST(ErrorSlotText, CutEndsOnACharacterBoundary) {
    struct cut_case {
        size_t ascii;     // bytes of 'a' before the character
        const char *chr;  // one multi-byte character, repeated to fill
        size_t want;      // length of the text that remains
    };
    const cut_case cases[] = {
        {509, "\xC3\xA9", 511},          // é ends at byte 511: kept
        {510, "\xC3\xA9", 510},          // é split after its lead byte
        {509, "\xE2\x82\xAC", 509},      // € split after two of three bytes
        {510, "\xE2\x82\xAC", 510},      // € split after its lead byte
        {508, "\xF0\x9F\x98\x80", 508},  // 4-byte character split after three
        {507, "\xF0\x9F\x98\x80", 511},  // ends at byte 511: kept
        {0, "\xE2\x82\xAC", 510},        // only 3-byte characters: 170 of them
    };
    for (const cut_case &c : cases) {
        std::string arg(c.ascii, 'a');
        while (arg.size() < 600) arg += c.chr;
        tav_set_error("%s", arg.c_str());
        const std::string got = tav_last_error();
        EXPECT_EQ(got.size(), c.want) << c.ascii << " ASCII bytes, then " << std::strlen(c.chr) << "-byte characters";
        EXPECT_LE(got.size(), 511u);
        EXPECT_TRUE(valid_utf8(got)) << "cut inside a character after " << c.ascii << " ASCII bytes";
        EXPECT_EQ(got, arg.substr(0, got.size()));
    }
    tav_clear_error();
}

// A host's text that is not UTF-8 is kept as it is: its first 511 bytes,
// never dropped whole nor cut as if it were UTF-8.
TEST(ErrorSlotText, HostTextThatIsNotUtf8KeepsItsFirst511Bytes) {
    struct host_case {
        const char *what;
        std::string text;
        size_t want;
    };
    const host_case cases[] = {
        {"Latin-1, short", "Datei \xe4nderung fehlgeschlagen", std::strlen("Datei \xe4nderung fehlgeschlagen")},
        {"Latin-1, long", std::string(600, '\xe9'), 511},
        {"a stray byte, then UTF-8 cut by the limit", "\xff" + std::string(508, 'a') + "\xC3\xA9", 511},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.what);
        tav_set_error("%s", c.text.c_str());
        const std::string got = tav_last_error();
        EXPECT_EQ(got.size(), c.want);
        EXPECT_EQ(got, c.text.substr(0, got.size()));
    }
    tav_clear_error();
}

// The same through a failure of tav_on, whose text quotes the host's value.
TEST(ErrorSlotText, FailureTextQuotingLongUtf8IsCutWhole) {
    std::string mode;
    while (mode.size() < 700) mode += "\xC3\xA9";  // "unknown mode: " is 14 bytes: é straddles 511
    ASSERT_EQ(tav_on(("{\"mode\":\"" + mode + "\"}").c_str()), 0);
    const std::string got = tav_last_error();
    EXPECT_EQ(got.size(), 510u);
    EXPECT_TRUE(valid_utf8(got));
    EXPECT_EQ(got, reason("unknown_mode", mode.c_str()).substr(0, 510));
    tav_off();
}

}  // namespace

namespace {

// A reason as docs/reasons.md writes it: a number as N, a text as X, a
// system's error text ("failed: %s") as "..." and the reason of a refused
// strict hold as REASON.
std::string doc_form(const tav_error_entry &e) {
    const char *text_word = std::strcmp(e.name, "not_taken") == 0 ? "REASON" : "X";
    std::string out = e.format;
    for (size_t at; (at = out.find("%d")) != std::string::npos;) out.replace(at, 2, "N");
    for (size_t at; (at = out.find("%s")) != std::string::npos;) {
        const bool system_text = at >= 8 && out.compare(at - 8, 8, "failed: ") == 0;
        out.replace(at, 2, system_text ? "..." : text_word);
    }
    for (size_t at; (at = out.find("%%")) != std::string::npos;) out.replace(at, 2, "%");
    return out;
}

// The reasons of docs/reasons.md's tables: the phrase in backquotes that
// opens each row ("| `reason` | when |").
std::multiset<std::string> documented_reasons() {
    std::ifstream f(std::string(TAV_SOURCE_DIR) + "/docs/reasons.md");
    std::multiset<std::string> out;
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const size_t close = line.find("` |", 3);
        if (close != std::string::npos) out.insert(line.substr(3, close - 3));
    }
    return out;
}

// docs/reasons.md lists every failure reason of the table, once, and no other.
TEST(ErrorTable, DocsListExactlyTheTablesReasons) {
    std::multiset<std::string> table;
    for (const tav_error_entry &e : tav_error_table) table.insert(doc_form(e));
    const std::multiset<std::string> documented = documented_reasons();
    ASSERT_FALSE(documented.empty()) << "no table of failure reasons in docs/reasons.md";
    EXPECT_EQ(documented, table);
}

// ---- set, clear and read, through the fixture ----------------------------------

using ErrorSlot = coretest::Fixture;

TEST_F(ErrorSlot, SetClearAndRead) {
    tav_set_error("pid %d is not alive", 12);
    EXPECT_STREQ(tav_last_error(), "pid 12 is not alive");
    tav_clear_error();
    ASSERT_NE(tav_last_error(), nullptr);
    EXPECT_STREQ(tav_last_error(), "");
    tav_set_error("%s", "");
    EXPECT_STREQ(tav_last_error(), "");
}

// Output past 511 bytes is cut; the slot always ends with a NUL.
TEST_F(ErrorSlot, CutsAt511Bytes) {
    const std::string x510(510, 'x'), x511(511, 'x'), x600(600, 'x');
    struct Case {
        const std::string *arg;
        const std::string *want;
    };
    const Case cases[] = {{&x510, &x510}, {&x511, &x511}, {&x600, &x511}};
    for (const Case &c : cases) {
        tav_set_error("%s", c.arg->c_str());
        EXPECT_EQ(std::string(tav_last_error()), *c.want) << "argument of " << c.arg->size() << " bytes";
    }
    // The cut also applies to the mode text of "unknown mode: %s".
    ASSERT_EQ(tav_on(("{\"mode\":\"" + x600 + "\"}").c_str()), 0);
    EXPECT_EQ(std::string(tav_last_error()), reason("unknown_mode", x600.c_str()).substr(0, 511));
}

// The slot's own text as argument: formatting into the slot in place would
// read what it is overwriting.
TEST_F(ErrorSlot, OwnTextAsArgument) {
    tav_set_error("abc");
    tav_set_error("%s-%s", tav_last_error(), tav_last_error());
    EXPECT_STREQ(tav_last_error(), "abc-abc");
    tav_set_error("x%s", tav_last_error());
    EXPECT_STREQ(tav_last_error(), "xabc-abc");

    const std::string long_text(400, 'q');
    tav_set_error("%s", long_text.c_str());
    tav_set_error("%s%s", tav_last_error(), tav_last_error());
    EXPECT_EQ(std::string(tav_last_error()), std::string(511, 'q'));
}

}  // namespace
