// SPDX-License-Identifier: MIT
// Consumer of velmora_tavrin through CMake (an installed package or a
// subproject): a timed hold that is reported, then ended by tav_off.
#include <velmora_tavrin.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct status_text {
    std::unique_ptr<char, void (*)(char *)> text{tav_status(), tav_free_string};
    bool has(const char *part) const { return text && std::strstr(text.get(), part) != nullptr; }
};

int fail(const char *what) {
    std::fprintf(stderr, "consumer.cpp: %s (last error: \"%s\")\n", what, tav_last_error());
    return 1;
}

}  // namespace

int main() {
    if (tav_on(R"({"mode":"minutes","minutes":30,"keep_display":true})") != 1) return fail("tav_on failed");
    status_text on;
    if (!on.has(R"("active":1,"mode":"minutes")") || !on.has(R"("keep_display":1)")) return fail("hold not reported");
    if (!on.has(R"("remaining_s":1800)") && !on.has(R"("remaining_s":1799)")) return fail("wrong remaining time");
    std::printf("%s\n", on.text.get());
    tav_off();
    status_text off;
    if (!off.has(R"("active":0,"mode":"none")")) return fail("hold not ended");
    std::printf("%s\n", off.text.get());
    return 0;
}
